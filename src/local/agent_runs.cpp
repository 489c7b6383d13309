// Published workflows as agent tools: the list, starting a run for one caller, reading it back.
#include "local/agent_runs.h"

#include "base/log.h"
#include "local/runs.h"
#include "local/runs_part.h"
#include "local/store.h"

namespace tw::local {

namespace {

BlobRef blobOf(const agent::TokenDigest& d) {
  return BlobRef{d.data(), d.size()};
}

}  // namespace

bool interactiveFirstStep(std::string_view kind) {
  return kind == engine::kKindListDirectory || kind == engine::kKindFillPlaywright ||
         kind == engine::kKindFillDesktop;
}

ToolRun toolRunOf(const Run& r) {
  ToolRun out{.runId = r.id, .status = r.status, .error = r.error};
  if (r.status == kRunSucceeded) {
    out.output = r.output;
    out.files = r.files;
  }
  return out;
}

Result<std::vector<WorkflowTool>> AgentRunsPart::WorkflowTools() {
  struct Row {
    std::string id;
    std::int64_t number = 0;
    std::int64_t version = 0;
    std::string displayName;
    bool named = false;
  };
  std::vector<Row> rows;
  {
    Stmt st = TRY(core.db.prepare(
        "SELECT w.id, COALESCE(n.number, 0), w.published, wn.name, wn.name IS NOT NULL "
        "FROM workflows w LEFT JOIN workflow_numbers n ON n.flow = w.id "
        "LEFT JOIN workflow_names wn ON wn.flow = w.id "
        "WHERE w.published > 0 ORDER BY w.id"));
    while (TRY(st.step()))
      rows.push_back(Row{st.text(0), st.int64(1), st.int64(2), st.text(3), st.int64(4) != 0});
  }

  std::vector<WorkflowTool> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    const auto key = std::make_pair(row.id, row.version);
    Decoded d;
    bool known = false;
    {
      std::lock_guard lock(cacheMu);
      if (skipped.contains(key)) continue;
      if (auto it = decoded.find(key); it != decoded.end()) {
        d = it->second;
        known = true;
      }
    }
    if (!known) {
      Result<engine::Workflow> w = runs.loadRevision(row.id, row.version);
      std::lock_guard lock(cacheMu);
      if (!w) {
        if (w.error().is(ErrNotFound)) continue;  // gone meanwhile
        if (skipped.insert(key).second)
          logLine(std::string(kSkippedToolLog) + row.id + ": " + w.error().message());
        continue;
      }
      d.callable = !w->nodes.empty() && !interactiveFirstStep(w->nodes.front().kind);
      d.name = w->name;
      d.description = w->description;
      d.inputs = w->inputs;
      decoded[key] = d;
    }
    if (!d.callable) continue;
    out.push_back(WorkflowTool{
        .ShortID = "#" + std::to_string(row.number),
        .ID = row.id,
        .Version = row.version,
        .Name = row.named && !row.displayName.empty() ? row.displayName : d.name,
        .Description = d.description,
        .Inputs = d.inputs,
    });
  }
  return out;
}

Result<ToolRun> AgentRunsPart::StartWorkflowTool(const std::string& flow, std::int64_t version,
                                                 const agent::TokenDigest& caller,
                                                 const std::map<std::string, json::RawJson>& args) {
  std::lock_guard lock(core.mu);
  if (core.closed) return fail(ErrConflict);
  Tx tx = TRY(core.db.begin());
  {
    Stmt st = TRY(core.db.prepare("SELECT published FROM workflows WHERE id = ?", flow));
    if (!TRY(st.step()) || st.int64(0) != version || version <= 0) return fail(ErrConflict);
  }
  {
    auto w = runs.loadRevision(flow, version);
    if (!w) return fail(w.error().is(ErrNotFound) ? ErrConflict : w.error());
    if (w->nodes.empty() || interactiveFirstStep(w->nodes.front().kind)) return fail(ErrConflict);
  }
  ManualStart start;
  start.inputs = args;
  Run r = TRY(runs.startLocked(tx, flow, version, json::encode(start), kSourceAgent, false));
  TRY(core.db.run("INSERT INTO agent_runs (run, caller) VALUES (?, ?)", r.id, blobOf(caller)));
  TRY_STATUS(tx.commit());
  runs.dispatchLocked(r);
  return toolRunOf(r);
}

Result<ToolRun> AgentRunsPart::WorkflowToolRun(const std::string& runId,
                                               const agent::TokenDigest& caller) {
  std::lock_guard lock(core.mu);
  {
    Stmt st = TRY(core.db.prepare("SELECT caller FROM agent_runs WHERE run = ?", runId));
    if (!TRY(st.step())) return fail(ErrNotFound);
    Bytes stored = st.bytes(0);
    if (!agent::DigestsEqual(caller, std::string_view(reinterpret_cast<const char*>(stored.data()),
                                                      stored.size())))
      return fail(ErrNotFound);
  }
  Run r = TRY(runs.run(runId));  // ErrNotFound unless its workflow is live
  return toolRunOf(r);
}

void AgentRunsPart::AwaitRunEnd(const std::string& runId,
                                std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(core.mu);
  core.workerEnded.wait_until(lock, deadline, [&] {
    return core.closed || !core.workers.contains(runId);
  });
}

}  // namespace tw::local

// ---- the store's facade ----

namespace tw::local {

Result<std::vector<WorkflowTool>> Store::WorkflowTools() {
  return agentRuns.WorkflowTools();
}
Result<ToolRun> Store::StartWorkflowTool(const std::string& flow, std::int64_t version,
                                         const agent::TokenDigest& caller,
                                         const std::map<std::string, json::RawJson>& args) {
  return agentRuns.StartWorkflowTool(flow, version, caller, args);
}
Result<ToolRun> Store::WorkflowToolRun(const std::string& runId, const agent::TokenDigest& caller) {
  return agentRuns.WorkflowToolRun(runId, caller);
}
void Store::AwaitRunEnd(const std::string& runId, std::chrono::steady_clock::time_point deadline) {
  agentRuns.AwaitRunEnd(runId, deadline);
}

}  // namespace tw::local
