#pragma once
// Tests reach the timers and webhooks parts of a store through this; production code never does.
#include "local/store.h"

namespace tw::local {

struct TimersTestPeer {
  static TimersPart& timers(Store& s) { return s.timers; }
  static Db& db(Store& s) { return s.core.db; }
  static const std::string& vaultScope(Store& s) { return s.core.vaultScope; }
  static bool hasWorker(Store& s, const std::string& runId) {
    std::lock_guard lock(s.core.mu);
    return s.core.workers.count(runId) > 0;
  }
};

}  // namespace tw::local
