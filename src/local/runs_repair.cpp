// Crash repair of runs at open.
#include "local/store.h"

namespace tw::local {

// Opening stage: runs that an earlier process left running have no worker any more. Nothing to
// repair until runs are stored.
Status Store::repairRuns() {
  return ok();
}

}  // namespace tw::local
