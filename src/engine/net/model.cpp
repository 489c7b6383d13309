#include "engine/net/model.h"

#include <openssl/crypto.h>
#include <boost/url/parse.hpp>

#include "engine/net/fetch.h"
#include "engine/origin.h"
#include "engine/workflow.h"

namespace tw::engine {

namespace {

constexpr std::string_view kSettingsInvalid = "请填写提供者的 HTTPS API 地址、模型名称和密钥";
constexpr std::string_view kNoCompletion =
    "提供者未返回 Chat Completions 结果，请检查 API 地址及模型名称";
constexpr std::string_view kNoJSONResult = "模型未返回可用的 JSON 结果";
constexpr std::size_t kModelInputLimit = 512 * 1024;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) {
  return trim(s).empty();
}

struct CompletionMessage {
  std::string content;
};
BOOST_DESCRIBE_STRUCT(CompletionMessage, (), (content))
struct CompletionChoice {
  CompletionMessage message;
};
BOOST_DESCRIBE_STRUCT(CompletionChoice, (), (message))
struct Completion {
  std::vector<CompletionChoice> choices;
};
BOOST_DESCRIBE_STRUCT(Completion, (), (choices))

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

Status ValidateModelEndpoint(std::string_view baseURL, std::string_view model) {
  if (blank(model) || model.size() > 250 || baseURL.size() > 2048)
    return fail("请填写有效的模型名称和 API 基础地址");
  if (baseURL.find('?') != std::string_view::npos) return fail(ErrNeedPublicHTTPS);
  if (!boost::urls::parse_uri(baseURL)) return fail(ErrNeedPublicHTTPS);
  TRY(CredentialOrigin(baseURL));
  return ok();
}

Result<ParsedModelSettings> ParseModelSettings(std::string_view secret) {
  if (secret.size() > 16384) return fail(std::string(kSettingsInvalid));
  auto tree = json::parseTree(secret);
  if (!tree || tree->kind != json::Tree::Kind::Object) return fail(std::string(kSettingsInvalid));
  ModelSettings s;
  if (!json::decodeTree(*tree, s)) return fail(std::string(kSettingsInvalid));
  bool keyOK = !s.secret.empty() && s.secret.size() <= 16384 && s.secret.front() != ' ' &&
               s.secret.back() != ' ';
  for (char c : s.secret) {
    auto b = static_cast<unsigned char>(c);
    keyOK = keyOK && b >= 0x20 && b <= 0x7E;
  }
  if (!keyOK || blank(s.model) || s.model.size() > 250) {
    wipe(s.secret);
    return fail(std::string(kSettingsInvalid));
  }
  if (auto st = ValidateModelEndpoint(s.baseURL, s.model); !st) {
    wipe(s.secret);
    return fail(st.error());
  }
  return ParsedModelSettings{std::move(s.baseURL), std::move(s.model), std::move(s.secret)};
}

std::string modelRequestBody(const std::string& model, const std::string& prompt,
                             std::string_view inputText) {
  std::string out = R"({"messages":[{"content":)";
  json::quoteTo(out, prompt);
  out += R"(,"role":"system"},{"content":)";
  json::quoteTo(out, inputText);
  out += R"(,"role":"user"}],"model":)";
  json::quoteTo(out, model);
  out += R"(,"stream":false})";
  return out;
}

Result<json::RawJson> callModel(const Context& ctx, net::PublicPool& pool,
                                const std::string& settingsSecret, const std::string& prompt,
                                const json::RawJson& input, const ModelPhaseFunc& phase) {
  ParsedModelSettings settings = TRY(ParseModelSettings(settingsSecret));
  struct Wiper {
    std::string& key;
    ~Wiper() { wipe(key); }
  } wiper{settings.apiKey};

  const std::string_view inputText = input.empty() ? std::string_view("null") : input.text;
  if (inputText.size() > kModelInputLimit) return fail("模型输入超过 512 KiB，请先筛选输入");

  std::string base = settings.baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpRequest req;
  req.method = "POST";
  req.url = base + "/chat/completions";
  req.headers.push_back("Content-Type: application/json");
  req.headers.push_back("Authorization: Bearer " + settings.apiKey);
  req.body = modelRequestBody(settings.model, prompt, inputText);

  net::TransferHooks hooks;
  if (phase) {
    hooks.requestWritten = [&] { phase("waiting"); };
    hooks.firstByte = [&] { phase("responding"); };
  }
  auto answer = requestJSON(ctx, req, pool, settings.apiKey, &hooks);
  wipe(req.headers.back());
  if (!answer) return fail(answer.error());

  Completion completion;
  if (!json::decode(answer->text, completion) || completion.choices.empty())
    return fail(std::string(kNoCompletion));
  std::string_view content = trim(completion.choices.front().message.content);
  if (content.size() > 6 && content.starts_with("```json") && content.ends_with("```")) {
    content.remove_prefix(7);
    content.remove_suffix(3);
    content = trim(content);
  }
  auto result = json::RawJson::from(content);
  if (!result || containsCredential(content, settings.apiKey))
    return fail(std::string(kNoJSONResult));
  auto in = json::RawJson::from(inputText);
  if (!in) return fail("输入不是有效 JSON");
  return json::RawJson{R"({"input":)" + in->text + R"(,"result":)" + result->text + "}"};
}

Result<json::RawJson> CallModel(const Context& ctx, const std::string& settingsSecret,
                                const std::string& prompt, const json::RawJson& input,
                                const ModelPhaseFunc& phase) {
  return callModel(ctx, net::PublicPool::shared(), settingsSecret, prompt, input, phase);
}

}  // namespace tw::engine
