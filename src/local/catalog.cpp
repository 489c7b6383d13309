// The workflow catalogue: drafts, publishing, display names, short numbers, cards and the trash.
#include "local/catalog.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>
#include <string_view>

#include "base/quote.h"
#include "base/token.h"
#include "local/catalog_part.h"
#include "local/credentials.h"
#include "local/runs_part.h"
#include "local/timer_plan.h"

namespace tw::local {

namespace {

const char* const kRunStatus = "json_extract(body, '$.status')";

// A workflow reference: the ID, or "#" and the short number exactly as the database prints it.
struct Ref {
  bool byNumber = false;
  bool canonical = true;  // false: a "#" form that can find nothing ("#07", "#", "#x")
  std::int64_t number = 0;
};

Ref parseRef(std::string_view ref) {
  Ref r;
  if (ref.empty() || ref.front() != '#') return r;
  r.byNumber = true;
  std::string_view digits = ref.substr(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r.number);
  r.canonical = ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
                digits.front() != '0' && digits.front() != '-';
  return r;
}

// The filter of a card or revision query, bound as the given parameter.
std::string refClause(const Ref& r, int param) {
  return (r.byNumber ? "n.number = ?" : "w.id = ?") + std::to_string(param);
}

Stmt& bindRef(Stmt& st, int param, const Ref& r, const std::string& ref) {
  if (r.byNumber) return st.bind(param, r.number);
  return st.bind(param, ref);
}

// A decoded revision with the overlay applied and the summaries computed.
Result<Revision> makeRevision(const std::string& body, std::int64_t number,
                              const std::optional<std::string>& displayName, std::int64_t version) {
  Revision rev;
  rev.workflow = TRY(engine::decodeWorkflow(body));
  if (displayName) rev.workflow.name = *displayName;
  rev.shortId = "#" + std::to_string(number);
  rev.triggerNotes = engine::TriggerNotes(rev.workflow);
  rev.version = version;
  rev.capabilities = engine::Capabilities(rev.workflow);
  return rev;
}

bool agentCallable(const engine::Workflow& w) {
  if (w.nodes.empty()) return false;
  const std::string& kind = w.nodes.front().kind;
  return kind != engine::kKindListDirectory && kind != engine::kKindFillPlaywright &&
         kind != engine::kKindFillDesktop;
}

// The timer as a card shows it (timer_plan.h): the plan's members, then its revision, anchor,
// last key, issue and once instant. A stored plan that cannot be read shows as its own issue, so
// one broken row never fails the listing. The summary view leaves the plan's inputs out.
json::RawJson cardTimer(const std::string& plan, std::int64_t revision, std::int64_t anchor,
                        const std::string& lastKey, const engine::Workflow& published,
                        bool withInputs) {
  WorkspaceTimer t = viewTimer(plan, revision, anchor, lastKey, &published);
  if (!withInputs) t.plan.inputs.clear();
  return json::RawJson{json::encode(t)};
}

template <class L>
bool tagsAbsent(const L& tags) {
  if constexpr (requires { tags.has_value(); }) {
    return !tags.has_value();
  } else {
    return false;  // a plain list cannot tell a missing key from an empty list
  }
}

template <class L>
std::vector<std::string> tagList(const L& tags) {
  if constexpr (requires { tags.has_value(); }) {
    return tags ? *tags : std::vector<std::string>{};
  } else {
    return tags;
  }
}

}  // namespace

// ---- definition check and tags --------------------------------------------------------------

Status ValidateDraftDefinition(const engine::Workflow& w) {
  if (!engine::validID(w.id) || isBlank(w.name)) {
    return fail(ErrInvalid.detailAscii("请提供有效的工作流 ID 和名称"));
  }
  if (w.trigger != engine::kTriggerManual && w.trigger != engine::kTriggerWebhook) {
    return fail(ErrInvalid.detailAscii("请选择 manual 或 webhook 触发"));
  }
  if (auto valid = engine::Validate(w); !valid) {
    return fail(ErrInvalid.detailAscii(valid.error().message()));
  }
  return ok();
}

std::vector<std::string> cleanTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& tag : tags) {
    std::string clean;
    bool space = false;
    std::string_view rest = trimSpace(tag);
    while (!rest.empty()) {
      Rune r = decodeRune(rest);
      if (isSpaceRune(r.value)) {
        space = true;
      } else {
        if (space) clean += ' ';
        space = false;
        clean.append(rest.substr(0, r.width));  // invalid bytes are kept as they are
      }
      rest.remove_prefix(r.width);
    }
    if (clean.empty()) continue;
    if (!seen.insert(unicodeLower(clean)).second) continue;
    out.push_back(std::move(clean));
  }
  return out;
}

// ---- drafts ---------------------------------------------------------------------------------

Result<std::int64_t> CatalogPart::Draft(const engine::Workflow& w) {
  BumpOnReturn bump{core};
  return saveDraft(w);
}

Result<std::int64_t> CatalogPart::saveDraft(const engine::Workflow& definition) {
  TRY_STATUS(ValidateDraftDefinition(definition));
  engine::Workflow w = definition;
  std::lock_guard lock(core.mu);
  Tx tx = TRY(core.db.begin());
  {
    Stmt trashed = TRY(core.db.prepare("SELECT 1 FROM workflow_trash WHERE flow = ?", w.id));
    if (TRY(trashed.step())) return fail(ErrConflict.detail("该工作流已移入回收站，请先恢复"));
  }
  TRY_STATUS(credentials.draftCredentialsLocked(w.nodes));

  std::int64_t version = 1;
  {
    Stmt last = TRY(core.db.prepare("SELECT MAX(version) FROM revisions WHERE flow = ?", w.id));
    if (TRY(last.step()) && !last.isNull(0)) version = last.int64(0) + 1;
  }
  if (tagsAbsent(w.tags) && version > 1) {
    // No tag list at all: the tags stay as they were in the revision before.
    std::vector<std::string> inherited;
    Stmt prev = TRY(
        core.db.prepare("SELECT body FROM revisions WHERE flow = ? AND version = ?", w.id, version - 1));
    if (TRY(prev.step())) inherited = tagList(TRY(engine::decodeWorkflow(prev.text(0))).tags);
    w.tags = inherited;
  }
  if (version == 1) {
    // A purged ID never reuses a version number.
    Stmt purged =
        TRY(core.db.prepare("SELECT last_version FROM deleted_workflows WHERE flow = ?", w.id));
    if (TRY(purged.step())) version = purged.int64(0) + 1;
  }
  w.tags = cleanTags(tagList(w.tags));

  const std::string body = json::encode(w);
  TRY(core.db.run("INSERT INTO revisions (flow, version, body) VALUES (?, ?, ?)", w.id, version, body));
  TRY(
      core.db.run("INSERT INTO workflows (id, draft) VALUES (?, ?) "
             "ON CONFLICT (id) DO UPDATE SET draft = excluded.draft",
             w.id, version));
  TRY(core.db.run("INSERT OR IGNORE INTO workflow_numbers (flow) VALUES (?)", w.id));
  TRY_STATUS(tx.commit());
  return version;
}

// ---- names and publishing -------------------------------------------------------------------

Status CatalogPart::RenameWorkflow(const std::string& id, std::int64_t version,
                             const std::string& previous, const std::string& name) {
  const std::string trimmed(trimSpace(name));
  if (trimmed.empty() || trimmed.find_first_of("\r\n") != std::string::npos) {
    return fail(ErrInvalid.detail("请输入单行工作流名称"));
  }
  std::lock_guard lock(core.mu);
  // One statement: the write happens only when the caller's view is still current.
  auto written =
      TRY(core.db.run("INSERT INTO workflow_names (flow, name) "
                 "SELECT w.id, ?1 FROM workflows w "
                 "JOIN revisions r ON r.flow = w.id "
                 " AND r.version = CASE WHEN w.published != 0 THEN w.published ELSE w.draft END "
                 "LEFT JOIN workflow_names nm ON nm.flow = w.id "
                 "WHERE w.id = ?2 AND r.version = ?3 "
                 " AND COALESCE(nm.name, json_extract(r.body, '$.name')) = ?4 "
                 "ON CONFLICT (flow) DO UPDATE SET name = excluded.name",
                 trimmed, id, version, previous));
  if (written != 1) return fail(ErrConflict);
  core.bump();
  return ok();
}

Status CatalogPart::Publish(const std::string& id, std::int64_t version) {
  std::lock_guard lock(core.mu);
  BumpOnReturn bump{core};
  if (version < 1) return fail(ErrConflict);
  auto changed = TRY(core.db.run(
      "UPDATE workflows SET published = draft, draft = 0 WHERE id = ? AND draft = ?", id, version));
  if (changed != 1) return fail(ErrConflict);
  return ok();
}

// ---- reading --------------------------------------------------------------------------------

Result<Revision> CatalogPart::Revision(const std::string& ref, std::int64_t version) {
  const Ref r = parseRef(ref);
  if (!r.canonical) return fail(ErrNotFound);
  Stmt st =
      TRY(core.db.prepare("SELECT r.body, n.number, nm.name FROM revisions r "
                     "JOIN workflows w ON w.id = r.flow "
                     "JOIN workflow_numbers n ON n.flow = r.flow "
                     "LEFT JOIN workflow_names nm ON nm.flow = r.flow "
                     "WHERE " +
                     refClause(r, 1) + " AND r.version = ?2"));
  bindRef(st, 1, r, ref).bind(2, version);
  if (!TRY(st.step())) return fail(ErrNotFound);
  std::optional<std::string> name;
  if (!st.isNull(2)) name = st.text(2);
  return makeRevision(st.text(0), st.int64(1), name, version);
}

Result<std::vector<Card>> CatalogPart::BoardCards() {
  std::lock_guard lock(core.mu);
  return cardsLocked(CardView::Board, nullptr);
}

Result<std::vector<Card>> CatalogPart::Cards() {
  std::lock_guard lock(core.mu);
  return cardsLocked(CardView::Full, nullptr);
}

Result<std::vector<std::string>> CatalogPart::PublishedCode() {
  std::lock_guard lock(core.mu);
  // Only a hint for getting code steps ready early, so a revision that is not readable JSON or a
  // step without code text simply does not count.
  // json_each fails on malformed text, so such a body is read as having no steps.
  Stmt st = TRY(core.db.prepare(
      "SELECT DISTINCT json_extract(n.value, '$.code') FROM workflows w JOIN revisions r "
      "ON r.flow = w.id AND r.version = w.published "
      "JOIN json_each(CASE WHEN typeof(r.body) = 'text' AND json_valid(r.body) THEN r.body END, "
      "'$.nodes') n "
      "WHERE w.published != 0 AND n.type = 'object' AND json_extract(n.value, '$.kind') = 'code' "
      "AND json_type(n.value, '$.code') = 'text'"));
  std::vector<std::string> out;
  while (TRY(st.step())) out.push_back(st.text(0));
  return out;
}

Result<std::vector<Card>> CatalogPart::List() {
  std::lock_guard lock(core.mu);
  return cardsLocked(CardView::Summary, nullptr);
}

Result<Card> CatalogPart::Get(const std::string& ref) {
  std::lock_guard lock(core.mu);
  auto cards = TRY(cardsLocked(CardView::Summary, &ref));
  if (cards.empty()) return fail(ErrNotFound);
  return std::move(cards.front());
}

Result<std::vector<Card>> CatalogPart::cardsLocked(CardView view, const std::string* ref) {
  std::vector<Card> cards;
  Ref r;
  if (ref) {
    r = parseRef(*ref);
    if (!r.canonical) return cards;
  }
  // One row per live workflow in board order, with the timer joined in.
  Stmt heads = TRY(core.db.prepare(
      "SELECT w.id, w.published, w.draft, "
      " EXISTS (SELECT 1 FROM webhook_keys k WHERE k.flow = w.id AND k.version = w.published), "
      " EXISTS (SELECT 1 FROM webhook_pauses p WHERE p.flow = w.id), "
      " n.number, nm.name, t.body, t.revision, t.anchor, s.last_day "
      "FROM workflows w "
      "JOIN workflow_numbers n ON n.flow = w.id "
      "LEFT JOIN workflow_names nm ON nm.flow = w.id "
      "LEFT JOIN workflow_timers t ON t.flow = w.id AND w.published != 0 "
      "LEFT JOIN schedule_runs s ON s.flow = w.id " +
      (ref ? "WHERE " + refClause(r, 1) + " " : std::string()) + "ORDER BY w.rowid"));
  if (ref) bindRef(heads, 1, r, *ref);

  // Revisions come from the cache; a miss reads and decodes the body once, and a display name
  // other than the one last seen makes one renamed copy.
  Stmt body = TRY(core.db.prepare("SELECT body FROM revisions WHERE flow = ? AND version = ?"));
  std::map<RevisionKey, CachedRevision> used;
  auto revision =
      [&](const std::string& id, std::int64_t version, std::int64_t number,
          const std::optional<std::string>& name) -> Result<json::Shared<local::Revision>> {
    RevisionKey key{id, version};
    CachedRevision entry;
    bool changed = true;
    if (auto hit = revisionCache.find(key); hit != revisionCache.end()) {
      entry = hit->second;
      changed = false;
    } else {
      body.bind(1, id).bind(2, version);
      const bool found = TRY(body.step());
      std::string text = found ? body.text(0) : std::string();
      body.reset();
      if (!found)
        return fail(ErrNotFound.detail("工作流 " + id + " 缺少版本 " + std::to_string(version)));
      entry.stored = std::make_shared<const local::Revision>(
          TRY(makeRevision(text, number, std::nullopt, version)));
      entry.named = entry.stored;
    }
    if (entry.name != name) {
      changed = true;
      entry.name = name;
      if (name) {
        auto renamed = std::make_shared<local::Revision>(*entry.stored);
        renamed->workflow.name = *name;
        entry.named = std::move(renamed);
      } else {
        entry.named = entry.stored;
      }
    }
    json::Shared<local::Revision> out{entry.named};
    if (changed) revisionCache[key] = entry;
    used.insert_or_assign(std::move(key), std::move(entry));
    return out;
  };

  // Run selections, prepared once and run per card.
  Stmt allRuns, boardPicks, boardLive, boardRun;
  const std::string status = kRunStatus;
  const std::string select = std::string("SELECT ") + std::string(kRunRowColumns) + " FROM " +
                             std::string(kRunRowSource);
  if (view == CardView::Full) {
    allRuns = TRY(core.db.prepare(select + " WHERE r.flow = ? ORDER BY r.rowid DESC"));
  } else if (view == CardView::Board) {
    // Plain index lookups, each of them a search of flow_runs, flow_run_status, flow_run_version
    // or flow_run_needs_attention that reads no run row; the picked rows are read one by one
    // below.
    // (A UNION of these builds temporary b-trees for every card.) Runs recorded as unreadable
    // show as their stand-ins, those needing attention always; CROSS JOIN keeps
    // unreadable_runs as the outer loop, since the other order reads every run row of the
    // workflow to find its id. That table is nearly always empty, and then its terms are left
    // out: they cost each card four more searches.
    Stmt any = TRY(core.db.prepare("SELECT EXISTS (SELECT 1 FROM unreadable_runs)"));
    const bool unreadable = TRY(any.step()) && any.int64(0) != 0;
    const std::string unreadableNeedingAttention =
        " FROM unreadable_runs y CROSS JOIN runs x ON x.id = y.run"
        "  WHERE x.flow = ?1 AND y.status IN ('failed', 'interrupted', 'waiting_credentials')"
        "  AND y.ignored = 0";
    boardPicks = TRY(core.db.prepare(
        "SELECT (SELECT MAX(rowid) FROM runs WHERE flow = ?1),"
        " (SELECT MAX(rowid) FROM runs WHERE flow = ?1 AND json_extract(body, '$.version') = ?2),"
        " (SELECT MAX(rowid) FROM runs WHERE flow = ?1 AND " + status + " = 'failed'),"
        " (SELECT MAX(rowid) FROM runs WHERE flow = ?1 AND " + status + " = 'interrupted'),"
        // The pending count: from the flow_run_needs_attention index alone, whose condition
        // this repeats word for word so that the index is taken; unreadable runs count by
        // their unreadable_runs rows instead of their bodies, so those of them that the index
        // counts are taken off again (an id test in the first count would read every row).
        " (SELECT COUNT(*) FROM runs WHERE flow = ?1 AND (json_extract(body, '$.status') = "
        "'failed' OR json_extract(body, '$.status') = 'interrupted'"
        " OR json_extract(body, '$.status') = 'waiting_credentials')"
        " AND COALESCE(json_extract(body, '$.ignored'), 0) = 0)" +
        (unreadable ? " - (SELECT COUNT(*) FROM unreadable_runs y CROSS JOIN runs x ON x.id = y.run"
                      "  WHERE x.flow = ?1 AND json_extract(x.body, '$.status')"
                      "  IN ('failed', 'interrupted', 'waiting_credentials')"
                      "  AND COALESCE(json_extract(x.body, '$.ignored'), 0) = 0)"
                      " + (SELECT COUNT(*)" + unreadableNeedingAttention + ")"
                    : std::string())));
    // One search per status: an IN list that drives an index search builds a temporary table
    // on every run of the statement.
    boardLive = TRY(core.db.prepare(
        "SELECT rowid FROM runs WHERE flow = ?1 AND " + status + " = 'running'"
        " UNION ALL SELECT rowid FROM runs WHERE flow = ?1 AND " + status +
        " = 'waiting_credentials'" +
        (unreadable ? " UNION ALL SELECT x.rowid" + unreadableNeedingAttention : std::string())));
    // Without unreadable runs, no row has a stand-in: the stand-in columns are NULL.
    boardRun = TRY(core.db.prepare(
        unreadable
            ? select + " WHERE r.rowid = ?"
            : "SELECT r.id, r.flow, r.body, NULL, NULL, NULL, 0 FROM runs r WHERE r.rowid = ?"));
  }
  auto readRuns = [](Stmt& st, std::vector<json::RawJson>& out) -> Status {
    while (TRY(st.step())) out.push_back(json::RawJson{runRowBody(st)});
    st.reset();
    return ok();
  };

  while (TRY(heads.step())) {
    Card card;
    const std::string id = heads.text(0);
    const std::int64_t published = heads.int64(1);
    const std::int64_t draft = heads.int64(2);
    const bool keyed = heads.int64(3) != 0;
    const bool pausedRow = heads.int64(4) != 0;
    const std::int64_t number = heads.int64(5);
    std::optional<std::string> name;
    if (!heads.isNull(6)) name = heads.text(6);
    card.webhookEnabled = keyed && !pausedRow;
    card.webhookPaused = keyed && pausedRow;
    card.published = published > 0;
    if (draft > 0) {
      card.draft = TRY(revision(id, draft, number, name));
      if (published == 0) card.revision = card.draft;
    }
    if (published > 0) {
      card.revision = TRY(revision(id, published, number, name));
      card.agentCallable = agentCallable(card.revision->workflow);
      if (!heads.isNull(7)) {
        card.timer = cardTimer(heads.text(7), heads.int64(8), heads.int64(9), heads.text(10),
                               card.revision->workflow, view != CardView::Summary);
      }
    }
    if (view == CardView::Full) {
      allRuns.bind(1, id);
      TRY_STATUS(readRuns(allRuns, card.runs));
    } else if (view == CardView::Board) {
      std::vector<std::int64_t> picked;
      boardPicks.bind(1, id).bind(2, card.revision ? card.revision->version : 0);
      if (TRY(boardPicks.step())) {
        for (int col = 0; col < 4; ++col) {
          if (!boardPicks.isNull(col)) picked.push_back(boardPicks.int64(col));
        }
        card.pendingCount = boardPicks.int64(4);
      }
      boardPicks.reset();
      boardLive.bind(1, id);
      while (TRY(boardLive.step())) picked.push_back(boardLive.int64(0));
      boardLive.reset();
      std::sort(picked.begin(), picked.end(), std::greater<>());  // newest first, each once
      picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
      for (std::int64_t rowid : picked) {
        boardRun.bind(1, rowid);
        TRY_STATUS(readRuns(boardRun, card.runs));
      }
    }
    cards.push_back(std::move(card));
  }
  if (!ref) revisionCache = std::move(used);  // keeps the cache to what the board shows
  return cards;
}

// ---- trash ----------------------------------------------------------------------------------

Status CatalogPart::DeleteWorkflow(const std::string& id, std::int64_t published, std::int64_t draft) {
  std::lock_guard lock(core.mu);
  if (core.closed) return fail(ErrConflict);
  Tx tx = TRY(core.db.begin());
  {
    Stmt row = TRY(core.db.prepare("SELECT published, draft FROM workflows WHERE id = ?", id));
    if (!TRY(row.step())) return fail(ErrNotFound);
    if (row.int64(0) != published || row.int64(1) != draft) return fail(ErrConflict);
  }
  {
    // A body recorded as unreadable never runs, whatever its status says.
    Stmt running = TRY(core.db.prepare(std::string("SELECT 1 FROM runs WHERE flow = ? AND ") +
                                           kRunStatus +
                                           " = 'running' AND id NOT IN (SELECT run FROM "
                                           "unreadable_runs) LIMIT 1",
                                       id));
    if (TRY(running.step())) return fail(ErrConflict.detail("请在运行结束后移入回收站"));
  }
  TRY(core.db.run("INSERT INTO workflow_trash (flow, published, draft, trashed_at) VALUES (?, ?, ?, ?)",
             id, published, draft, stamp()));
  TRY(core.db.run("DELETE FROM workflows WHERE id = ?", id));
  TRY_STATUS(tx.commit());
  core.bump();
  return ok();
}

// Newest first by insertion order: the time stamps drop trailing zeros, so their text order is
// not their time order within one second (".5Z" sorts after ".51Z").
Result<std::vector<TrashItem>> CatalogPart::Trash() {
  std::vector<TrashItem> items;
  Stmt st =
      TRY(core.db.prepare("SELECT t.flow, COALESCE(nm.name, json_extract(rp.body, '$.name'),"
                     "  json_extract(rd.body, '$.name'), ''), t.trashed_at "
                     "FROM workflow_trash t "
                     "LEFT JOIN workflow_names nm ON nm.flow = t.flow "
                     "LEFT JOIN revisions rp ON rp.flow = t.flow AND rp.version = t.published "
                     "LEFT JOIN revisions rd ON rd.flow = t.flow AND rd.version = t.draft "
                     "ORDER BY t.rowid DESC"));
  while (TRY(st.step())) items.push_back({st.text(0), st.text(1), st.text(2)});
  return items;
}

Status CatalogPart::FinishTrash(const std::string& id, const std::string& trashedAt, bool purge) {
  std::lock_guard lock(core.mu);
  if (core.closed) return fail(ErrConflict);
  Tx tx = TRY(core.db.begin());
  std::int64_t published = 0, draft = 0;
  {
    Stmt row = TRY(
        core.db.prepare("SELECT published, draft FROM workflow_trash WHERE flow = ? AND trashed_at = ?",
                   id, trashedAt));
    if (!TRY(row.step())) return fail(ErrConflict);
    published = row.int64(0);
    draft = row.int64(1);
  }
  if (purge) {
    TRY_STATUS(purgeWorkflow(tx, id));
    std::erase_if(revisionCache, [&](const auto& entry) { return entry.first.first == id; });
  } else {
    // A new row: the workflow comes back at the end of the board.
    TRY(core.db.run("INSERT INTO workflows (id, published, draft) VALUES (?, ?, ?)", id, published,
               draft));
  }
  TRY(core.db.run("DELETE FROM workflow_trash WHERE flow = ?", id));
  TRY_STATUS(tx.commit());
  core.bump();
  return ok();
}

Status CatalogPart::purgeWorkflow(Tx& tx, const std::string& id) {
  if (!tx.active()) return fail("purge needs an open transaction");
  TRY(
      core.db.run("INSERT INTO deleted_workflows (flow, last_version) "
             "SELECT ?1, MAX(version) FROM revisions WHERE flow = ?1 "
             "ON CONFLICT (flow) DO UPDATE SET last_version = excluded.last_version",
             id));
  bool legacyChats = false;
  {
    Stmt legacy = TRY(
        core.db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'author_chats'"));
    legacyChats = TRY(legacy.step());
  }
  if (legacyChats) {
    for (const char* table : {"author_memory", "author_messages", "author_chats"}) {
      TRY(core.db.run(std::string("DELETE FROM ") + table + " WHERE flow = ?", id));
    }
  }
  for (const char* table : {"artifacts", "step_outputs"}) {
    TRY(core.db.run(
        std::string("DELETE FROM ") + table + " WHERE run IN (SELECT id FROM runs WHERE flow = ?)",
        id));
  }
  for (const char* table : {"agent_runs", "unreadable_runs"}) {
    TRY(core.db.run(
        std::string("DELETE FROM ") + table + " WHERE run IN (SELECT id FROM runs WHERE flow = ?)",
        id));
  }
  for (const char* table :
       {"webhook_deliveries", "webhook_pauses", "webhook_secrets", "webhook_keys", "schedule_runs",
        "workflow_timers", "workflow_names", "manual_defaults", "runs", "revisions"}) {
    TRY(core.db.run(std::string("DELETE FROM ") + table + " WHERE flow = ?", id));
  }
  return ok();
}

}  // namespace tw::local
