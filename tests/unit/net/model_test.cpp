// Model settings and the Chat Completions call against a local stand-in provider.
#include <gtest/gtest.h>

#include "engine/net/model.h"
#include "net_fixture.h"

namespace tw::engine {
namespace {

using testnet::Conn;
using testnet::NetTest;
using testnet::Request;

const std::string kSettingsInvalid = "请填写提供者的 HTTPS API 地址、模型名称和密钥";
const std::string kEndpointInvalid = "请填写有效的模型名称和 API 基础地址";

std::string settings(const std::string& base, const std::string& model, const std::string& key) {
  return R"({"baseURL":)" + json::quote(base) + R"(,"model":)" + json::quote(model) +
         R"(,"secret":)" + json::quote(key) + "}";
}

TEST(ModelSettings, ParseAndValidate) {
  const std::string kNeedPublic(ErrNeedPublicHTTPS.message());
  struct Case {
    std::string secret;
    std::string error;  // empty: accepted
  };
  const std::string base = "https://models.example.com/v1";
  const std::vector<Case> cases = {
      {settings(base, "gpt-x", "sk-1"), ""},
      {R"({"BASEURL":"https://models.example.com","Model":"m","SECRET":"k"})", ""},
      {"[]", kSettingsInvalid},
      {"not json", kSettingsInvalid},
      {R"({"baseURL":1,"model":"m","secret":"k"})", kSettingsInvalid},
      {settings(base, "m", ""), kSettingsInvalid},
      {settings(base, "m", " k"), kSettingsInvalid},
      {settings(base, "m", "k\u00e9"), kSettingsInvalid},
      {settings(base, "  ", "k"), kSettingsInvalid},
      {settings(base, std::string(251, 'm'), "k"), kSettingsInvalid},
      {settings(base, "m", std::string(16384, 'k')), kSettingsInvalid},  // whole text too long
      {settings("https://models.example.com/v1?x=1", "m", "k"), kNeedPublic},
      {settings("https://models.example.com/v1?", "m", "k"), kNeedPublic},
      {settings("http://models.example.com", "m", "k"), kNeedPublic},
      {settings("https://127.0.0.1/v1", "m", "k"), kNeedPublic},
      {settings("https://models.example.com/" + std::string(2048, 'p'), "m", "k"),
       kEndpointInvalid},
  };
  for (const auto& c : cases) {
    auto got = ParseModelSettings(c.secret);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.secret << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.secret.substr(0, 80);
      EXPECT_EQ(got.error().message(), c.error) << c.secret.substr(0, 80);
    }
  }
  auto good = ParseModelSettings(settings(base, "gpt-x", "sk-1"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->baseURL, base);
  EXPECT_EQ(good->model, "gpt-x");
  EXPECT_EQ(good->apiKey, "sk-1");
  EXPECT_EQ(ValidateModelEndpoint(base, "").error().message(), kEndpointInvalid);
  EXPECT_TRUE(ValidateModelEndpoint("https://models.example.com/openai/v1/", "m"));
}

class ModelCall : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    serve([this](const Request& r, Conn& c) {
      {
        std::lock_guard lock(mu);
        seen = r;
      }
      c.respond(200, answer);
    });
  }
  static std::string completion(const std::string& content) {
    return R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":)" +
           json::quote(content) + R"(}}]})";
  }
  std::mutex mu;
  Request seen;
  std::string answer;
};

TEST_F(ModelCall, SendsTheChatCompletionsRequest) {
  answer = completion(R"({"score": 1})");
  std::vector<std::string> phases;
  auto got =
      callModel(Context::background(), net::PublicPool::shared(),
                settings("https://models.example.com/v1//", "gpt-x", "sk-key"), "评估 <输入>",
                json::RawJson{R"({"a": 1})"}, [&](std::string_view p) { phases.emplace_back(p); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->text, R"({"input":{"a":1},"result":{"score":1}})");
  EXPECT_EQ(phases, (std::vector<std::string>{"waiting", "responding"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(seen.headers["authorization"], "Bearer sk-key");
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  EXPECT_EQ(seen.body,
            R"({"messages":[{"content":"评估 \u003c输入\u003e","role":"system"},)"
            R"({"content":"{\"a\": 1}","role":"user"}],"model":"gpt-x","stream":false})");
}

TEST_F(ModelCall, ChecksTheAnswer) {
  const std::string noCompletion = "提供者未返回 Chat Completions 结果，请检查 API 地址及模型名称";
  const std::string noJSON = "模型未返回可用的 JSON 结果";
  struct Case {
    std::string answer;
    std::string want;  // the output's result, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {completion("  [1, 2]\n"), "[1,2]", true},
      {completion("```json\n{\"k\": \"v\"}\n```"), R"({"k":"v"})", true},
      {completion("```\n{\"k\": \"v\"}\n```"), noJSON, false},
      {completion("好的：{\"k\":1}"), noJSON, false},
      {R"({"choices":[{"message":{"content":null}}]})", noJSON, false},
      {R"({"choices":[]})", noCompletion, false},
      {R"({"error":{"message":"no"}})", noCompletion, false},
      {R"({"choices":[{"message":{"content":7}}]})", noCompletion, false},
      {completion("{\"leak\":\"sk-key\"}"), "服务响应包含凭证，已停止保存该响应", false},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    auto got = callModel(Context::background(), net::PublicPool::shared(),
                         settings("https://models.example.com", "m", "sk-key"), "p",
                         json::RawJson{"null"});
    if (c.ok) {
      ASSERT_TRUE(got) << c.answer << ": " << got.error().message();
      EXPECT_EQ(got->text, R"({"input":null,"result":)" + c.want + "}");
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error().message(), c.want) << c.answer;
    }
  }
}

TEST_F(ModelCall, RefusesAnOversizedInput) {
  const std::string big = json::quote(std::string(512 * 1024, 'x'));
  auto got = callModel(Context::background(), net::PublicPool::shared(),
                       settings("https://models.example.com", "m", "k"), "p", json::RawJson{big});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "模型输入超过 512 KiB，请先筛选输入");
  EXPECT_EQ(server->requests(), 0);
}

}  // namespace
}  // namespace tw::engine
