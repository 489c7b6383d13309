#pragma once
// The history part of the store: pages, run detail, step outputs, file copies, the attention
// list, remembered manual inputs and retries with new inputs (history.cpp).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "local/core.h"
#include "local/history.h"
#include "local/runs.h"

namespace tw::local {

class CatalogPart;
class RunsPart;

class HistoryPart {
 public:
  HistoryPart(StoreCore& core, CatalogPart& catalog, RunsPart& runs)
      : core(core), catalog(catalog), runs(runs) {}

  // ---- operations (see Store) ----
  Result<HistoryPage> Page(const std::string& workflowId, std::int64_t page, std::int64_t anchor);
  Result<local::Run> RunDetail(const std::string& runId);
  Result<json::RawJson> StepOutput(const std::string& runId, const std::string& nodeId);
  Result<std::string> Artifact(const std::string& runId, const std::string& name);
  Result<std::vector<PendingRunSummary>> PendingRuns(const std::string& workflowId);
  Result<std::int64_t> IgnorePendingRuns(const std::vector<PendingRunSelection>& selections);
  Result<json::RawJson> ManualDefaults(const std::string& workflowId, std::int64_t version);
  Result<local::RetryOptions> RetryOptions(const std::string& runId);

  // ---- for the store and its other parts ----

  // Stores the inputs a manual run was started with as the workflow's manual defaults, inside
  // the caller's transaction.
  Status rememberManualInputs(Tx& tx, const local::Run& r, const engine::Workflow& w);

 private:
  // The inputs a run was started with, as far as they can be offered again.
  std::map<std::string, json::RawJson> scalarEntryInputs(const local::Run& r,
                                                         const engine::Workflow& w);

  StoreCore& core;
  CatalogPart& catalog;
  RunsPart& runs;
};

}  // namespace tw::local
