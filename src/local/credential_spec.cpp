#include "local/credential_spec.h"

#include "engine/net/model.h"

#include <boost/url/parse.hpp>

#include "base/quote.h"
#include "engine/origin.h"
#include "engine/validate.h"

namespace tw::local {

namespace {

// U+0000–U+001F and U+007F–U+009F (C1 controls are 0xC2 0x80–0x9F in UTF-8).
bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}


}  // namespace

bool validCredentialID(std::string_view id) {
  return engine::validID(id);
}

bool validPlainSecret(std::string_view secret) {
  if (secret.empty() || secret.size() > kMaxSecretBytes) return false;
  if (secret.front() == ' ' || secret.back() == ' ') return false;
  for (char c : secret)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// The network module owns the model settings rules; slots apply the same ones.
Status checkModelEndpoint(std::string_view baseURL, std::string_view model) {
  return engine::ValidateModelEndpoint(baseURL, model);
}

Result<engine::ModelSettings> parseModelSettings(std::string_view secret) {
  auto parsed = TRY(engine::ParseModelSettings(secret));
  return engine::ModelSettings{std::move(parsed.baseURL), std::move(parsed.model),
                               std::move(parsed.apiKey)};
}

Result<CredentialSpec> normalizeCredential(const CredentialSpec& in) {
  CredentialSpec spec = in;
  spec.name = std::string(trimSpace(in.name));
  if (!validCredentialID(spec.id) || spec.name.empty() || hasControl(spec.name)) {
    return fail(ErrInvalid.detail("凭证需要有效的 ID 和名称"));
  }
  if (!spec.baseURL.empty() || !spec.model.empty()) {
    if (spec.scheme != "model" || !spec.origin.empty() || !spec.header.empty()) {
      return fail(ErrInvalid.detail("模型配置仅用于模型凭证"));
    }
    if (auto checked = checkModelEndpoint(spec.baseURL, spec.model); !checked) {
      return fail(ErrInvalid.detail(checked.error().message()));
    }
  }
  if (spec.scheme == "model" && spec.origin.empty() && spec.header.empty()) return spec;

  const auto hostOnly = [] {
    return fail(ErrInvalid.detail("凭证来源请只填写 HTTPS 协议、主机及可选端口"));
  };
  auto url = boost::urls::parse_uri_reference(spec.origin);
  if (!url || (!url->path().empty() && url->path() != "/") ||
      spec.origin.find_first_of("?#") != std::string::npos) {
    return hostOnly();
  }
  auto origin = engine::CredentialOrigin(spec.origin);
  if (!origin) return fail(ErrInvalid.detail("凭证来源需要有效的 HTTPS 地址"));
  if (!engine::ValidCredentialHeader(spec.header) ||
      (spec.scheme != "bearer" && spec.scheme != "raw")) {
    return fail(ErrInvalid.detail("请求头或凭证格式无效，请使用 bearer 或 raw"));
  }
  spec.origin = *origin;
  return spec;
}

}  // namespace tw::local
