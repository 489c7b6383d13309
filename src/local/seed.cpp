// Seeding of a workspace that has never held a workflow.
#include "local/store.h"

namespace tw::local {

// Opening stage, the last one. Nothing to seed until the catalogue exists.
Status Store::seed() {
  return ok();
}

}  // namespace tw::local
