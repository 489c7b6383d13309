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
  // Waits until the run has no worker.
  static void waitNoWorker(Store& s, const std::string& runId) {
    std::unique_lock lock(s.core.mu);
    s.core.workerEnded.wait(lock, [&] { return s.core.workers.count(runId) == 0; });
  }
  // The rows a publish writes, for a definition that names credentials: no draft accepts one
  // until credential slots exist.
  static Status publishUnchecked(Store& s, const engine::Workflow& w, std::int64_t version) {
    std::lock_guard lock(s.core.mu);
    Tx tx = TRY(s.core.db.begin());
    const std::string body = json::encode(w);
    TRY(s.core.db.run("INSERT INTO revisions (flow, version, body) VALUES (?, ?, ?)", w.id,
                      version, std::string_view(body)));
    TRY(s.core.db.run("INSERT INTO workflows (id, published) VALUES (?, ?) "
                      "ON CONFLICT(id) DO UPDATE SET published = excluded.published",
                      w.id, version));
    TRY(s.core.db.run("INSERT OR IGNORE INTO workflow_numbers (flow) VALUES (?)", w.id));
    return tx.commit();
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
