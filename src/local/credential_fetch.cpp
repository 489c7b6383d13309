// The store's credentialed-fetch hook: the engine's fetch through the shared public pool.
#include "engine/net/fetch.h"
#include "local/store.h"

namespace tw::local {

FetchCredentialJSONFunc defaultCredentialFetch() {
  return [](const Context& ctx, const std::string& url, const std::string& origin,
            const std::string& header, const std::string& scheme,
            const std::string& secret) -> Result<json::RawJson> {
    return engine::FetchCredentialJSON(ctx, url, origin, header, scheme, secret);
  };
}

}  // namespace tw::local
