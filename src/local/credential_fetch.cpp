// The store's credentialed-fetch hook.
#include "local/store.h"

namespace tw::local {

// No credentialed fetch is wired in yet: steps that need one fail with this error.
FetchCredentialJSONFunc defaultCredentialFetch() {
  return [](const Context&, const std::string&, const std::string&, const std::string&,
            const std::string&,
            const std::string&) -> Result<json::RawJson> { return fail("凭证请求尚不可用"); };
}

}  // namespace tw::local
