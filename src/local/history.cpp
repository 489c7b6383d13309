// Run history and the follow-ups on runs that did not finish: pages, detail, step outputs, file
// copies, the attention list, remembered manual inputs and retries with new inputs.
#include "local/catalog_part.h"
#include "local/history_part.h"
#include "local/runs_part.h"

namespace tw::local {

namespace {

// The summary columns of a run row: ignored, id, status, updatedAt, version, note.
const char* const kSummaryColumns =
    "COALESCE(json_extract(body, '$.ignored'), 0), id, json_extract(body, '$.status'), "
    "json_extract(body, '$.updatedAt'), json_extract(body, '$.version'), "
    "COALESCE(NULLIF(json_extract(body, '$.error'), ''), "
    "json_extract(body, '$.steps[#-1].message'), '')";

const char* const kStoppedStatus =
    "json_extract(body, '$.status') IN ('failed', 'interrupted', 'waiting_credentials')";

}  // namespace

std::string cutCharacters(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

Result<HistoryPage> HistoryPart::Page(const std::string& workflowId, std::int64_t page,
                                   std::int64_t anchor) {
  std::lock_guard lock(core.mu);
  {
    Stmt live = TRY(core.db.prepare("SELECT 1 FROM workflows WHERE id = ?", workflowId));
    if (!TRY(live.step())) return fail(ErrNotFound);
  }
  if (page < 1 || anchor < 0) return fail(ErrInvalid);
  HistoryPage out;
  if (anchor == 0) {
    Stmt st =
        TRY(core.db.prepare("SELECT COALESCE(MAX(rowid), 0) FROM runs WHERE flow = ?", workflowId));
    if (TRY(st.step())) anchor = st.int64(0);
  }
  out.anchor = anchor;
  {
    Stmt st = TRY(
        core.db.prepare("SELECT COUNT(*) FROM runs WHERE flow = ? AND rowid <= ?", workflowId, anchor));
    if (TRY(st.step())) out.total = st.int64(0);
  }
  out.pages = (out.total + kHistoryPageSize - 1) / kHistoryPageSize;
  out.page = out.pages == 0 ? 1 : std::min(page, out.pages);
  Stmt st =
      TRY(core.db.prepare(std::string("SELECT ") + kSummaryColumns +
                         " FROM runs WHERE flow = ? AND rowid <= ? ORDER BY rowid DESC "
                         "LIMIT ? OFFSET ?",
                     workflowId, anchor, kHistoryPageSize, (out.page - 1) * kHistoryPageSize));
  while (TRY(st.step())) {
    out.runs.push_back(
        RunSummary{st.int64(0) != 0, st.text(1), st.text(2), st.text(3), st.int64(4), st.text(5)});
  }
  return out;
}

Result<local::Run> HistoryPart::RunDetail(const std::string& runId) {
  std::lock_guard lock(core.mu);
  local::Run r = TRY(runs.run(runId));
  if (r.status == kRunRunning) {
    auto it = core.workers.find(runId);
    if (it != core.workers.end() && !it->second.modelNode.empty() && it->second.modelNode == r.current) {
      r.modelPhase = it->second.modelPhase;
    }
  }
  return r;
}

Result<json::RawJson> HistoryPart::StepOutput(const std::string& runId, const std::string& nodeId) {
  Stmt st =
      TRY(core.db.prepare("SELECT s.body FROM step_outputs s JOIN runs r ON r.id = s.run "
                     "JOIN workflows w ON w.id = r.flow WHERE s.run = ? AND s.node = ?",
                     runId, nodeId));
  if (!TRY(st.step())) return fail(ErrNotFound);
  if (st.isNull(0)) return json::RawJson{"null"};
  return json::RawJson{st.text(0)};
}

Result<std::string> HistoryPart::Artifact(const std::string& runId, const std::string& name) {
  Stmt st =
      TRY(core.db.prepare("SELECT a.body FROM artifacts a JOIN runs r ON r.id = a.run "
                     "JOIN workflows w ON w.id = r.flow WHERE a.run = ? AND a.name = ?",
                     runId, name));
  if (!TRY(st.step())) return fail(ErrNotFound);
  return st.text(0);
}

Result<std::vector<PendingRunSummary>> HistoryPart::PendingRuns(const std::string& workflowId) {
  std::lock_guard lock(core.mu);
  Stmt st = TRY(core.db.prepare(std::string("SELECT ") + kSummaryColumns +
                               ", flow FROM runs WHERE flow = ? AND flow IN (SELECT id FROM "
                               "workflows) AND " +
                               kStoppedStatus +
                               " AND COALESCE(json_extract(body, '$.ignored'), 0) = 0 "
                               "ORDER BY rowid DESC",
                           workflowId));
  std::vector<PendingRunSummary> out;
  while (TRY(st.step())) {
    out.push_back(PendingRunSummary{st.text(1), st.text(2), st.text(3), st.text(6), st.int64(4),
                                    cutCharacters(st.text(5), kPendingNoteLimit)});
  }
  return out;
}

Result<std::int64_t> HistoryPart::IgnorePendingRuns(const std::vector<PendingRunSelection>& selections) {
  if (selections.empty()) return fail(ErrInvalid);
  for (const auto& s : selections) {
    if (!runStopped(s.status) || s.id.empty() || s.updatedAt.empty()) return fail(ErrInvalid);
  }
  std::lock_guard lock(core.mu);
  Tx tx = TRY(core.db.begin());
  std::int64_t changed = 0;
  for (const auto& s : selections) {
    // "ignored" is the body's first member and is left out while false: putting it in front
    // keeps the stored member order, and updatedAt stays as it was.
    changed += TRY(
        core.db.run("UPDATE runs SET body = '{\"ignored\":true,' || substr(body, 2) "
               "WHERE id = ? AND flow IN (SELECT id FROM workflows) "
               "AND json_extract(body, '$.status') = ? AND json_extract(body, '$.updatedAt') = ? "
               "AND json_extract(body, '$.ignored') IS NULL AND substr(body, 1, 1) = '{'",
               s.id, s.status, s.updatedAt));
  }
  TRY_STATUS(tx.commit());
  if (changed > 0) core.bump();
  return changed;
}

std::map<std::string, json::RawJson> HistoryPart::scalarEntryInputs(const local::Run& r,
                                                              const engine::Workflow& w) {
  std::map<std::string, json::RawJson> out;
  if (w.nodes.empty()) return out;
  const std::string& firstKind = w.nodes.front().kind;
  if (firstKind == engine::kKindFillPlaywright || firstKind == engine::kKindFillDesktop) {
    return out;
  }
  auto tree = json::parseTree(r.output.isNull() ? std::string_view("null") : r.output.text);
  if (!tree || tree->kind != json::Tree::Kind::Object) return out;
  const json::Tree* values = &*tree;
  if (firstKind == engine::kKindListDirectory) {
    values = tree->find("parameters");
    if (!values || values->kind != json::Tree::Kind::Object) return out;
  }
  for (const auto& f : w.inputs) {
    if (f.type == engine::kFieldFile) continue;
    if (const json::Tree* v = values->find(f.key)) out[f.key] = json::RawJson::of(*v);
  }
  return out;
}

Status HistoryPart::rememberManualInputs(Tx& tx, const local::Run& r, const engine::Workflow& w) {
  (void)tx;  // the caller's transaction: the row changes with the run or not at all
  if (w.inputs.empty() || w.nodes.empty()) return ok();
  const std::string& firstKind = w.nodes.front().kind;
  if (firstKind == engine::kKindFillPlaywright || firstKind == engine::kKindFillDesktop) {
    return ok();
  }
  std::string body = json::encode(scalarEntryInputs(r, w));
  TRY(
      core.db.run("INSERT INTO manual_defaults (flow, version, body) VALUES (?, ?, ?) "
             "ON CONFLICT(flow) DO UPDATE SET version = excluded.version, body = excluded.body",
             r.workflowId, r.version, std::string_view(body)));
  return ok();
}

Result<json::RawJson> HistoryPart::ManualDefaults(const std::string& workflowId, std::int64_t version) {
  Stmt st =
      TRY(core.db.prepare("SELECT d.body FROM manual_defaults d JOIN workflows w ON w.id = d.flow "
                     "WHERE d.flow = ? AND d.version = ? AND w.published = d.version",
                     workflowId, version));
  if (!TRY(st.step())) return json::RawJson{"{}"};
  return json::RawJson{st.text(0)};
}

Result<local::RetryOptions> HistoryPart::RetryOptions(const std::string& runId) {
  local::Run r = TRY(runs.run(runId));
  if (!canEditEntry(r)) return fail(ErrConflict);
  local::RetryOptions out;
  out.definition = TRY(catalog.Revision(r.workflowId, r.version));
  out.values = scalarEntryInputs(r, out.definition.workflow);
  return out;
}

}  // namespace tw::local
