#pragma once
// The runs part of the store: start, the worker and its loop, checkpoints, resume, stop and the
// crash repair at open (runs.cpp, runs_repair.cpp).
//
// The database is the truth: a worker only advances a run from what it last wrote, and every
// write of a run body happens under mu.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/core.h"
#include "local/runs.h"

namespace tw::local {

class CredentialsPart;
class HistoryPart;

// The stored body of a row selected with kRunRowColumns, or the stand-in's body when the row's
// body is recorded as unreadable.
std::string runRowBody(const Stmt& row);

class RunsPart {
 public:
  RunsPart(StoreCore& core, HistoryPart& history, CredentialsPart& credentials)
      : core(core), history(history), credentials(credentials) {}

  // ---- operations (see Store) ----
  Result<local::Run> StartManual(const std::string& workflowId, const ManualStart& start);
  Result<local::Run> Resume(const std::string& runId);
  Result<local::Run> Stop(const std::string& runId, const std::string& expectedStatus);

  // ---- for the store and its other parts ----

  // Opening stage: runs an earlier process left running become interrupted.
  Status repairRuns();
  // Creates and inserts a run of (flow, version) inside the caller's transaction, with mu held;
  // the caller commits and then calls dispatchLocked.
  Result<local::Run> startLocked(Tx& tx, const std::string& flow, std::int64_t version,
                                 const std::string& raw, std::string_view source, bool manualMail);
  // Advances the counter and starts the run's worker if it is running; mu held. `r` must be
  // the run exactly as committed.
  void dispatchLocked(const local::Run& r);
  // Makes one finished step durable: its output, a written file's copy and the run body; mu held.
  // prepareCheckpoint then commitCheckpoint.
  Status checkpoint(local::Run& r, const engine::Node& node);

  // A checkpoint's rows, made ready without mu by the run's own worker, so that the mutex and
  // the connection are held for the transaction alone.
  struct CheckpointRows {
    std::optional<std::string> contents;  // a write step's copy
    std::string body;                     // the run body, updatedAt already set
  };
  // Computes the rows; records a write step's path in the run's files. No lock needed.
  Result<CheckpointRows> prepareCheckpoint(local::Run& r, const engine::Node& node);
  // Stores them with the run's output in one transaction (a failed preparation fails it); mu
  // held. The counter advances whatever the outcome.
  Status commitCheckpoint(const local::Run& r, const engine::Node& node,
                          const Result<CheckpointRows>& rows);
  // Resume, with new inputs when `start` is set (a retry of a run stopped at its first step).
  Result<local::Run> resume(const std::string& runId, const ManualStart* start,
                            const std::string& updatedAt);
  // A run of a live workflow (ErrNotFound otherwise); mu held. A body that does not decode is
  // recorded as unreadable (logged once) and comes back as its stand-in, failed with
  // kUnreadableRunNote.
  Result<local::Run> run(const std::string& runId);
  // Decoded run bodies of a workflow (every workflow when empty), newest first.
  Result<std::vector<local::Run>> runs(const std::string& workflowId);
  // The definition of a saved revision.
  Result<engine::Workflow> loadRevision(const std::string& flow, std::int64_t version);

  StepEngine stepEngine = engineSteps();  // the engine's dispatcher; tests drive steps by hand

 private:
  // The run's first output from the trigger's raw input.
  Result<json::RawJson> initialInput(const std::string& raw, std::string_view source,
                                     const engine::Workflow& w);
  // Sets the run waiting_credentials (or interrupted) when a named credential is not usable.
  Status checkRequiredCredentials(local::Run& r, const std::vector<std::string>& ids);
  // The worker task and its loop, from the run as it was just stored (so the worker need not
  // read back and decode what its starter wrote).
  void runWorker(Context ctx, local::Run stored, std::uint64_t serial);
  Status process(const Context& ctx, local::Run r, std::uint64_t serial);
  // Executes one step by kind.
  Result<StepDone> executeNode(const Context& ctx, local::Run& r, const engine::Node& node,
                               std::uint64_t serial);
  // Kinds that later parts bring (network, model, mail, form fill).
  Result<StepDone> storeStep(const Context& ctx, local::Run& r, const engine::Node& node,
                             const json::RawJson& formInput);
  // Reads the rows of a query selecting kRunRowColumns; bodies that do not decode are recorded.
  Result<std::vector<local::Run>> queryRuns(Stmt& query);
  // The run of one such row; mu held (or the store still opening).
  Result<local::Run> readRow(const Stmt& row);
  // Records a run whose body does not decode, as failed; logs and counts a change the first
  // time. Returns the stand-in.
  Result<local::Run> markUnreadable(const Stmt& row, const Error& why);
  // saveRun on the database, then advance the counter (also when the write failed).
  Status save(local::Run& r);
  // save for the run's own worker: encodes before taking mu, then writes under it.
  Status saveOwn(local::Run& r);
  // Sets updatedAt to now and upserts the row.
  Status saveRun(local::Run& r);
  // Sets updatedAt to now and gives the body to store (the view's model phase left out).
  std::string encodeBody(local::Run& r);
  // Upserts the row with an encoded body; mu held.
  Status writeBody(const local::Run& r, std::string_view body);

  StoreCore& core;
  HistoryPart& history;
  CredentialsPart& credentials;
};

}  // namespace tw::local
