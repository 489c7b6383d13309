// Credential slots.
#include "local/store.h"

namespace tw::local {

// Opening stage: credential tables, workspace identity and vaultScope, sealed-secret storage and
// the migration of legacy secrets. Nothing to set up until credential slots exist.
Status Store::initCredentials(const std::string& folder) {
  (void)folder;
  return ok();
}

}  // namespace tw::local
