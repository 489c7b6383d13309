#include "local/credential_spec.h"

#include <gtest/gtest.h>

namespace tw::local {
namespace {

const std::string kIdName = "工作流定义无效：凭证需要有效的 ID 和名称";
const std::string kModelOnly = "工作流定义无效：模型配置仅用于模型凭证";
const std::string kHostOnly = "工作流定义无效：凭证来源请只填写 HTTPS 协议、主机及可选端口";
const std::string kHttps = "工作流定义无效：凭证来源需要有效的 HTTPS 地址";
const std::string kHeader = "工作流定义无效：请求头或凭证格式无效，请使用 bearer 或 raw";

CredentialSpec bearer(std::string origin, std::string header = "Authorization",
                      std::string scheme = "bearer") {
  return {"api", "API", std::move(origin), std::move(header), std::move(scheme), "", ""};
}

TEST(NormalizeCredential, AcceptsAndCanonicalises) {
  struct Case {
    CredentialSpec in;
    CredentialSpec out;
  };
  const std::vector<Case> cases = {
      {{"api", "  My API \t", "https://API.Example.COM:443/", "X-Api-Key", "raw", "", ""},
       {"api", "My API", "https://api.example.com", "X-Api-Key", "raw", "", ""}},
      {bearer("https://api.example.com:8443"),
       {"api", "API", "https://api.example.com:8443", "Authorization", "bearer", "", ""}},
      {{"m-1", "模型", "", "", "model", "", ""}, {"m-1", "模型", "", "", "model", "", ""}},
      {{"m_2", "Model", "", "", "model", "https://llm.example.com/v1", "gpt-x"},
       {"m_2", "Model", "", "", "model", "https://llm.example.com/v1", "gpt-x"}},
      // Non-control code points are fine in a name, and a 96-character ID is the longest.
      {{std::string(96, 'a'), "名前 é\u00a0x", "https://example.com", "Authorization", "bearer", "",
        ""},
       {std::string(96, 'a'), "名前 é\u00a0x", "https://example.com", "Authorization", "bearer", "",
        ""}},
  };
  for (const auto& c : cases) {
    auto got = normalizeCredential(c.in);
    ASSERT_TRUE(got) << c.in.id << ": " << got.error().message();
    EXPECT_EQ(json::encode(*got), json::encode(c.out));
  }
}

TEST(NormalizeCredential, RefusesWithTheFirstFailingRule) {
  struct Case {
    CredentialSpec in;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"", "n", "https://example.com", "Authorization", "bearer", "", ""}, kIdName},
      {{"-a", "n", "https://example.com", "Authorization", "bearer", "", ""}, kIdName},
      {{std::string(97, 'a'), "n", "https://example.com", "Authorization", "bearer", "", ""},
       kIdName},
      {{"a", " \t ", "https://example.com", "Authorization", "bearer", "", ""}, kIdName},
      {{"a", "x\x01y", "https://example.com", "Authorization", "bearer", "", ""}, kIdName},
      {{"a", "x\u0085y", "https://example.com", "Authorization", "bearer", "", ""}, kIdName},
      {{"a", "x\x7fy", "bad", "", "", "", ""}, kIdName},  // the name is checked first
      {{"a", "n", "https://example.com", "Authorization", "bearer", "https://x.example.com", "m"},
       kModelOnly},
      {{"a", "n", "https://example.com", "", "model", "https://x.example.com", "m"}, kModelOnly},
      {{"a", "n", "", "", "model", "https://x.example.com", " "},
       "工作流定义无效：请填写有效的模型名称和 API 基础地址"},
      {{"a", "n", "", "", "model", "", "m"},
       "工作流定义无效：请提供公网 HTTPS 地址，工作流中请填写凭证 ID"},
      {{"a", "n", "", "", "model", "https://x.example.com/v1?x", "m"},
       "工作流定义无效：请提供公网 HTTPS 地址，工作流中请填写凭证 ID"},
      {{"a", "n", "", "", "model", "https://127.0.0.1/v1", "m"},
       "工作流定义无效：请提供公网 HTTPS 地址，工作流中请填写凭证 ID"},
      {bearer("https://api.example.com/v1"), kHostOnly},
      {bearer("https://api.example.com/?"), kHostOnly},
      {bearer("https://api.example.com#x"), kHostOnly},
      {bearer("api.example.com"), kHostOnly},
      {bearer("https://exa mple.com"), kHostOnly},
      {bearer("http://api.example.com"), kHttps},
      {bearer("https://localhost"), kHttps},
      {bearer("https://10.0.0.1"), kHttps},
      {bearer("https://user@api.example.com"), kHttps},
      {bearer(""), kHttps},
      {bearer("https://api.example.com", "Host"), kHeader},
      {bearer("https://api.example.com", "Bad Header"), kHeader},
      {bearer("https://api.example.com", ""), kHeader},
      {bearer("https://api.example.com", "Authorization", "Bearer"), kHeader},
      {bearer("https://api.example.com", "Authorization", "model"), kHeader},
      {bearer("https://api.example.com", "Authorization", "basic"), kHeader},
  };
  for (const auto& c : cases) {
    auto got = normalizeCredential(c.in);
    ASSERT_FALSE(got) << c.in.origin << " " << c.in.name;
    EXPECT_EQ(got.error().message(), c.message) << c.in.id << " " << c.in.origin;
    EXPECT_TRUE(got.error().is(ErrInvalid));
  }
}

TEST(PlainSecret, SingleLineVisibleAscii) {
  struct Case {
    std::string secret;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"sk-abc", true},
      {std::string(16384, 'k'), true},
      {"a b", true},
      {"", false},
      {std::string(16385, 'k'), false},
      {" k", false},
      {"k ", false},
      {"k\tk", false},
      {"k\nk", false},
      {std::string("k\0k", 3), false},
      {"k\x7f", false},
      {"ключ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPlainSecret(c.secret), c.valid) << c.secret.size();
}

TEST(ModelSettings, ParsedAndChecked) {
  auto good = parseModelSettings(
      R"({"baseURL":"https://llm.example.com/v1","model":"m-1","secret":"sk-x"})");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->baseURL, "https://llm.example.com/v1");
  EXPECT_EQ(good->model, "m-1");
  EXPECT_EQ(good->secret, "sk-x");

  const std::string fill = "请填写提供者的 HTTPS API 地址、模型名称和密钥";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not json", fill},
      {R"({"baseURL":"https://llm.example.com","model":"m","secret":""})", fill},
      {R"({"baseURL":"https://llm.example.com","model":"m","secret":" sk"})", fill},
      {R"({"baseURL":"https://llm.example.com","model":"  ","secret":"sk"})", fill},
      {R"({"baseURL":"https://llm.example.com","model":")" + std::string(251, 'm') +
           R"(","secret":"sk"})",
       fill},
      {R"({"baseURL":"http://llm.example.com","model":"m","secret":"sk"})",
       "请提供公网 HTTPS 地址，工作流中请填写凭证 ID"},
      {R"({"baseURL":"https://llm.example.com/?","model":"m","secret":"sk"})",
       "请提供公网 HTTPS 地址，工作流中请填写凭证 ID"},
      {R"({"baseURL":"https://)" + std::string(2040, 'a') + R"(.com","model":"m","secret":"sk"})",
       "请填写有效的模型名称和 API 基础地址"},
  };
  for (const auto& c : cases) {
    auto got = parseModelSettings(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace tw::local
