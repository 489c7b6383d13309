#include "local/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/paths.h"

namespace tw::local {

namespace fs = std::filesystem;

namespace {

const char* const kPointerFile = "active-workspace";
const char* const kLockMessage = "工作目录已被其他实例使用或无法锁定: ";

// Every table and index is created only when missing, so a workspace made by an earlier build
// gains what it lacks; there is no schema version. The order is part of the file format.
const char* const kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;";
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS workflow_trash (
  flow TEXT PRIMARY KEY, published INTEGER NOT NULL, draft INTEGER NOT NULL,
  trashed_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS deleted_workflows (flow TEXT PRIMARY KEY, last_version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS revisions (
  flow TEXT NOT NULL, version INTEGER NOT NULL, body BLOB NOT NULL, PRIMARY KEY (flow, version));
CREATE TABLE IF NOT EXISTS workflows (
  id TEXT PRIMARY KEY, published INTEGER NOT NULL DEFAULT 0, draft INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS workflow_names (flow TEXT PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS workflow_numbers (
  number INTEGER PRIMARY KEY CHECK(number>0), flow TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS manual_defaults (
  flow TEXT PRIMARY KEY, version INTEGER NOT NULL, body BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS runs (id TEXT PRIMARY KEY, flow TEXT NOT NULL, body BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS workflow_timers (
  flow TEXT PRIMARY KEY, revision INTEGER NOT NULL, anchor INTEGER NOT NULL, body BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS schedule_runs (flow TEXT PRIMARY KEY, last_day TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS flow_runs ON runs(flow);
CREATE INDEX IF NOT EXISTS flow_run_status ON runs(flow, json_extract(body, '$.status'));
CREATE INDEX IF NOT EXISTS flow_run_version ON runs(flow, json_extract(body, '$.version'));
CREATE TABLE IF NOT EXISTS agent_runs (run TEXT PRIMARY KEY, caller BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS step_outputs (
  run TEXT NOT NULL, node TEXT NOT NULL, body BLOB, PRIMARY KEY (run, node));
CREATE TABLE IF NOT EXISTS artifacts (
  run TEXT NOT NULL, name TEXT NOT NULL, body BLOB NOT NULL, PRIMARY KEY (run, name));
CREATE TABLE IF NOT EXISTS tokens (digest BLOB PRIMARY KEY);
CREATE TABLE IF NOT EXISTS token_clients (digest BLOB PRIMARY KEY, client TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS agent_visits (
  client TEXT PRIMARY KEY, digest BLOB NOT NULL, seen_at INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS forget_agent_visit AFTER DELETE ON tokens BEGIN
  DELETE FROM agent_visits WHERE digest = OLD.digest;
END;
CREATE TRIGGER IF NOT EXISTS forget_token_client AFTER DELETE ON tokens BEGIN
  DELETE FROM token_clients WHERE digest = OLD.digest;
END;
CREATE TABLE IF NOT EXISTS webhook_keys (
  flow TEXT PRIMARY KEY, version INTEGER NOT NULL, digest BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS webhook_secrets (flow TEXT PRIMARY KEY, sealed BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS webhook_pauses (flow TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS webhook_deliveries (
  flow TEXT NOT NULL, delivery_key TEXT NOT NULL, payload_digest BLOB NOT NULL, run TEXT NOT NULL,
  PRIMARY KEY (flow, delivery_key));
-- Our addition, after everything else: the board counts a workflow's runs that need attention
-- from this index alone instead of reading every such run's body. Partial, so that checkpoints
-- of running runs do not write to it. Its condition is a chain of comparisons: as an IN list
-- (flow_run_attention, made by earlier builds) it built two temporary tables on every write of
-- a run body, which came to more than the other indexes together.
DROP INDEX IF EXISTS flow_run_attention;
CREATE INDEX IF NOT EXISTS flow_run_needs_attention
  ON runs(flow, COALESCE(json_extract(body, '$.ignored'), 0))
  WHERE json_extract(body, '$.status') = 'failed' OR json_extract(body, '$.status') = 'interrupted'
  OR json_extract(body, '$.status') = 'waiting_credentials';
-- Our addition: runs whose stored body this program cannot decode. The body is kept as stored;
-- such a run shows as failed, and its status, dismissal and time stamp live here instead.
CREATE TABLE IF NOT EXISTS unreadable_runs (
  run TEXT PRIMARY KEY, status TEXT NOT NULL, ignored INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL);
)sql";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads a small file whole; nullopt when it does not exist.
Result<std::optional<std::string>> readSmallFile(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errnoError("open " + path, errno));
  }
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(errnoError("read " + path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) break;  // already too long to be valid
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace

Result<std::string> ActiveWorkspace(const std::string& base) {
  std::string pointer = (fs::path(base) / kPointerFile).string();
  auto content = TRY(readSmallFile(pointer, 64));
  if (!content) return base;  // the base folder is the first workspace
  // Exactly 64 hex characters, nothing trimmed: a line end makes the record invalid.
  if (content->size() != 64 || !std::all_of(content->begin(), content->end(), isHex)) {
    return fail("工作区位置记录无效");
  }
  std::string folder = (fs::path(base) / "workspaces" / *content).string();
  std::string database = folder + "/tarnwheel.sqlite";
  struct stat st;
  if (::stat(database.c_str(), &st) != 0) return fail(errnoError("stat " + database, errno));
  return folder;
}

Store::Store(std::string folder, Db database, Db lock,
             std::shared_ptr<platform::CredentialVault> credentialVault)
    : Folder(folder), core(std::move(folder), std::move(database), std::move(lock),
                           std::move(credentialVault)) {}

Store::~Store() {
  Close();
}

Result<std::shared_ptr<Store>> OpenWithVault(const std::string& folder,
                                             std::shared_ptr<platform::CredentialVault> vault) {
  if (!vault) return fail("需要凭证存储");

  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) return fail(Error("abs " + folder + ": " + ec.message()));
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path()) {
    absolute = absolute.parent_path();  // "/a/b/" → "/a/b"
  }
  const std::string dir = absolute.string();
  const std::string files = (absolute / "files").string();
  TRY_STATUS(platform::makeDirs(files, 0700));

  // The lock: an exclusive transaction on owner.sqlite that is never committed. No waiting: a
  // second instance must fail at once.
  auto owner = Db::open((absolute / "owner.sqlite").string(), Db::Options{.busyTimeoutMs = 0});
  if (!owner) return fail(wrap(kLockMessage, owner.error()));
  if (auto locked = owner->exec(
          "PRAGMA busy_timeout=0; BEGIN EXCLUSIVE; CREATE TABLE IF NOT EXISTS owner (id INTEGER);");
      !locked) {
    (void)owner->close();
    return fail(wrap(kLockMessage, locked.error()));
  }

  auto db = Db::open((absolute / "tarnwheel.sqlite").string(), Db::Options{.busyTimeoutMs = 5000});
  if (!db) {
    (void)owner->close();
    return fail(db.error());
  }

  std::shared_ptr<Store> store(
      new Store(files, std::move(*db), std::move(*owner), std::move(vault)));
  if (auto opened = store->open(dir); !opened) {
    store->closeResources();
    return fail(opened.error());
  }
  return store;
}

Status Store::open(const std::string& workspaceFolder) {
  TRY_STATUS(applySchema());
  TRY_STATUS(credentials.init(workspaceFolder));
  TRY_STATUS(runs.repairRuns());
  TRY_STATUS(catalog.seed());
  return ok();
}

Status Store::applySchema() {
  Db& db = core.db;
  TRY_STATUS(db.exec(kPragmas));
  // A page cache of up to 32 MiB instead of SQLite's 2 MiB: the board reads a few rows of every
  // workflow on each refresh, and with the small cache each of them came from the file again.
  // It only grows as pages are read; it is a setting of this connection, not of the file.
  TRY_STATUS(db.exec("PRAGMA cache_size=-32768"));
  // One transaction: one disk sync instead of one per statement, and never half a schema.
  Tx tx = TRY(db.begin());
  TRY_STATUS(db.exec(kSchema));
  // Short numbers for workflows saved before numbers existed: one insert per workflow in the
  // order of its earliest revision; the database gives each the next number above the highest.
  std::vector<std::string> flows;
  {
    Stmt missing = TRY(db.prepare(
        "SELECT flow FROM revisions WHERE flow NOT IN (SELECT flow FROM workflow_numbers) "
        "GROUP BY flow ORDER BY MIN(rowid)"));
    while (TRY(missing.step())) flows.push_back(missing.text(0));
  }
  for (const std::string& flow : flows) {
    TRY(db.run("INSERT INTO workflow_numbers (flow) VALUES (?)", flow));
  }
  return tx.commit();
}

void Store::Close() {
  {
    std::lock_guard lock(core.mu);
    core.closed = true;
    for (auto& [id, worker] : core.workers) {
      if (worker.cancel) worker.cancel();
    }
  }
  core.wg.wait();
  closeResources();
}

void Store::closeResources() {
  agentTokens.close();
  keySession.close();
  (void)core.db.close();
  (void)core.owner.close();  // ends the exclusive transaction: the workspace is free again
}

// ---- the facade: each operation is its part's ----

Result<std::int64_t> Store::Draft(const engine::Workflow& w) {
  return catalog.Draft(w);
}
Status Store::RenameWorkflow(const std::string& id, std::int64_t version,
                             const std::string& previous, const std::string& name) {
  return catalog.RenameWorkflow(id, version, previous, name);
}
Status Store::Publish(const std::string& id, std::int64_t version) {
  return catalog.Publish(id, version);
}
Result<local::Revision> Store::Revision(const std::string& ref, std::int64_t version) {
  return catalog.Revision(ref, version);
}
Result<std::vector<Card>> Store::BoardCards() {
  return catalog.BoardCards();
}
Result<std::vector<Card>> Store::Cards() {
  return catalog.Cards();
}
Result<std::vector<std::string>> Store::PublishedCode() {
  return catalog.PublishedCode();
}
Result<std::vector<Card>> Store::List() {
  return catalog.List();
}
Result<Card> Store::Get(const std::string& ref) {
  return catalog.Get(ref);
}
Status Store::DeleteWorkflow(const std::string& id, std::int64_t published, std::int64_t draft) {
  return catalog.DeleteWorkflow(id, published, draft);
}
Result<std::vector<TrashItem>> Store::Trash() {
  return catalog.Trash();
}
Status Store::FinishTrash(const std::string& id, const std::string& trashedAt, bool purge) {
  return catalog.FinishTrash(id, trashedAt, purge);
}

Result<local::Run> Store::Start(const std::string& workflowId) {
  return runs.StartManual(workflowId, ManualStart{});
}
Result<local::Run> Store::StartManual(const std::string& workflowId, const ManualStart& start) {
  return runs.StartManual(workflowId, start);
}
Result<local::Run> Store::Resume(const std::string& runId) {
  return runs.Resume(runId);
}
Result<local::Run> Store::Stop(const std::string& runId, const std::string& expectedStatus) {
  return runs.Stop(runId, expectedStatus);
}

Result<HistoryPage> Store::History(const std::string& workflowId, std::int64_t page,
                                   std::int64_t anchor) {
  return history.Page(workflowId, page, anchor);
}
Result<local::Run> Store::RunDetail(const std::string& runId) {
  return history.RunDetail(runId);
}
Result<json::RawJson> Store::StepOutput(const std::string& runId, const std::string& nodeId) {
  return history.StepOutput(runId, nodeId);
}
Result<std::string> Store::Artifact(const std::string& runId, const std::string& name) {
  return history.Artifact(runId, name);
}
Result<std::vector<PendingRunSummary>> Store::PendingRuns(const std::string& workflowId) {
  return history.PendingRuns(workflowId);
}
Result<std::int64_t> Store::IgnorePendingRuns(const std::vector<PendingRunSelection>& selections) {
  return history.IgnorePendingRuns(selections);
}
Result<json::RawJson> Store::ManualDefaults(const std::string& workflowId, std::int64_t version) {
  return history.ManualDefaults(workflowId, version);
}
Result<local::RetryOptions> Store::RetryOptions(const std::string& runId) {
  return history.RetryOptions(runId);
}
Result<local::Run> Store::RetryWithInputs(const std::string& runId, const std::string& updatedAt,
                                          const ManualStart& start) {
  return runs.resume(runId, &start, updatedAt);
}

Status Store::ExportWorkspace(const age::Sink& out, std::string_view password, int workFactor) {
  return backup.ExportWorkspace(out, password, workFactor);
}

void Store::RunSchedules(const Context& ctx) {
  timers.RunSchedules(ctx);
}

Result<std::string> Store::CreateToken() {
  return agentTokens.CreateToken();
}
Result<std::string> Store::CreateClientToken(const std::string& client) {
  return agentTokens.CreateClientToken(client);
}
bool Store::HasToken(const std::string& token) {
  return agentTokens.HasToken(token);
}
std::string Store::ClientForToken(const std::string& token) {
  return agentTokens.ClientForToken(token);
}
void Store::RecordClientVisit(const std::string& client, const std::string& token) {
  agentTokens.RecordClientVisit(client, token);
}
AgentVisit Store::ClientVisit(const std::string& client) {
  return agentTokens.ClientVisit(client);
}
Status Store::DiscardToken(const std::string& token) {
  return agentTokens.DiscardToken(token);
}
Status Store::Revoke() {
  return agentTokens.Revoke();
}

}  // namespace tw::local
