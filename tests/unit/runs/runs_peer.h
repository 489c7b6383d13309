#pragma once
// Tests reach the run parts of a store through this; production code never does.
#include "local/store.h"

namespace tw::local {

struct RunsTestPeer {
  static Db& db(Store& s) { return s.core.db; }
  static std::mutex& mu(Store& s) { return s.core.mu; }
  static StepEngine& stepEngine(Store& s) { return s.runs.stepEngine; }
  static bool hasWorker(Store& s, const std::string& runId) {
    std::lock_guard lock(s.core.mu);
    return s.core.workers.count(runId) > 0;
  }
  static void setModelPhase(Store& s, const std::string& runId, const std::string& node,
                            const std::string& phase) {
    std::lock_guard lock(s.core.mu);
    s.core.workers[runId].modelNode = node;
    s.core.workers[runId].modelPhase = phase;
  }
  // startLocked in its own transaction, then dispatch: what the other triggers do.
  static Result<Run> start(Store& s, const std::string& flow, std::int64_t version,
                           const std::string& raw, std::string_view source) {
    std::lock_guard lock(s.core.mu);
    Tx tx = TRY(s.core.db.begin());
    Run r = TRY(s.runs.startLocked(tx, flow, version, raw, source, false));
    TRY_STATUS(tx.commit());
    s.runs.dispatchLocked(r);
    return r;
  }
  static Status checkpoint(Store& s, Run& r, const engine::Node& node) {
    std::lock_guard lock(s.core.mu);
    return s.runs.checkpoint(r, node);
  }
  static Result<Run> run(Store& s, const std::string& runId) {
    std::lock_guard lock(s.core.mu);
    return s.runs.run(runId);
  }
};

}  // namespace tw::local
