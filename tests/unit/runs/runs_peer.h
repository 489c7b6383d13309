#pragma once
// Tests reach the run parts of a store through this; production code never does.
#include "local/store.h"

namespace tw::local {

struct RunsTestPeer {
  static Db& db(Store& s) { return s.db; }
  static std::mutex& mu(Store& s) { return s.mu; }
  static StepEngine& stepEngine(Store& s) { return s.stepEngine; }
  static bool hasWorker(Store& s, const std::string& runId) {
    std::lock_guard lock(s.mu);
    return s.workers.count(runId) > 0;
  }
  static void setModelPhase(Store& s, const std::string& runId, const std::string& node,
                            const std::string& phase) {
    std::lock_guard lock(s.mu);
    s.workers[runId].modelNode = node;
    s.workers[runId].modelPhase = phase;
  }
  // startLocked in its own transaction, then dispatch: what the other triggers do.
  static Result<Run> start(Store& s, const std::string& flow, std::int64_t version,
                           const std::string& raw, std::string_view source) {
    std::lock_guard lock(s.mu);
    Tx tx = TRY(s.db.begin());
    Run r = TRY(s.startLocked(tx, flow, version, raw, source, false));
    TRY_STATUS(tx.commit());
    s.dispatchLocked(r);
    return r;
  }
  static Status checkpoint(Store& s, Run& r, const engine::Node& node) {
    std::lock_guard lock(s.mu);
    return s.checkpoint(r, node);
  }
  static Result<Run> run(Store& s, const std::string& runId) {
    std::lock_guard lock(s.mu);
    return s.run(runId);
  }
};

}  // namespace tw::local
