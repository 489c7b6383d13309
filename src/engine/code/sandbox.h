#pragma once
// The worker's last step before the author's code runs: drop the right to open files, use the
// network or start programs. Threads keep working (the engine may start helpers).
#include "base/error.h"

namespace tw::engine {

// Installs the filter for every thread of the process; on systems without one it does nothing.
Status dropWorkerPrivileges();

}  // namespace tw::engine
