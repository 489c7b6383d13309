#pragma once
// Credential slot declarations and the pure rules for them and their secrets: no store, no
// database, no vault.
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/describe.hpp>

#include "base/error.h"
#include "base/json.h"
#include "engine/workflow.h"

namespace tw::local {

inline constexpr std::size_t kMaxSecretBytes = 16384;

// A declared slot: where one secret may be sent, and how.
struct CredentialSpec {
  std::string id;
  std::string name;
  std::string origin;  // canonical HTTPS origin; empty for a model slot
  std::string header;  // as declared (case kept); empty for a model slot
  std::string scheme;  // "bearer", "raw" or "model"
  std::string baseURL;
  std::string model;
};
BOOST_DESCRIBE_STRUCT(CredentialSpec, (), (id, name, origin, header, scheme, baseURL, model))
TW_JSON_OMITEMPTY(CredentialSpec, baseURL, model)

// A slot with whether a usable secret is stored for it.
struct Credential {
  CredentialSpec spec;
  bool ready = false;
};
BOOST_DESCRIBE_STRUCT(Credential, (), (spec, ready))
TW_JSON_INLINE(Credential, spec)

// Checks a declaration and returns it in canonical form (trimmed name, canonical origin); every
// failure wraps ErrInvalid.
Result<CredentialSpec> normalizeCredential(const CredentialSpec& spec);

// A non-model secret: 1 to 16384 bytes of visible ASCII, no space at either end.
bool validPlainSecret(std::string_view secret);

// The model base address and model name of a model slot ("请填写有效的模型名称和 API 基础地址",
// ErrNeedPublicHTTPS, or the origin's error).
Status checkModelEndpoint(std::string_view baseURL, std::string_view model);
// A model slot's secret: the JSON of its settings.
Result<engine::ModelSettings> parseModelSettings(std::string_view secret);

// The credential ID pattern, the same as workflow IDs.
bool validCredentialID(std::string_view id);

}  // namespace tw::local
