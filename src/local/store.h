#pragma once
// The workspace store: one open workspace folder (the database, the lock database and the files
// folder) and every operation on it.
//
// Lifetime: OpenWithVault hands out a shared_ptr. Whoever may swap the active store (a
// workspace import) keeps handing the old one to requests that already hold it; they see it
// closed (ErrConflict from changes, "sql: database is closed" from reads) instead of a dangling
// object. Run workers never own the store: Close waits for them, so a plain pointer is safe,
// and the last reference must not be dropped on a worker thread (the destructor runs Close).
//
// Shape: a small core (core.h: database, mutex, counter, workers, key session) and one class per
// part, each holding a reference to the core; this class is the facade whose methods are the
// operations callers use. The locking rule is written down once, in core.h.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "local/agent_runs.h"
#include "local/agent_tokens.h"
#include "local/backup.h"
#include "local/catalog_part.h"
#include "local/core.h"
#include "local/credentials.h"
#include "local/history_part.h"
#include "local/key_session.h"
#include "local/runs_part.h"
#include "local/timers.h"
#include "local/webhooks.h"
#include "platform/vault.h"

namespace tw::local {

class Store;

// The workspace folder under `base`: `base` itself, or base/workspaces/<hex> when the pointer
// file base/active-workspace names one. Fails with "工作区位置记录无效" on a malformed pointer
// and with the file-system error when the named workspace has no database.
Result<std::string> ActiveWorkspace(const std::string& base);

// Opens and locks the workspace in `folder` (created as needed), brings its schema up to date
// and runs the opening stages. Fails with "需要凭证存储" without a vault and with
// "工作目录已被其他实例使用或无法锁定: %w" when another instance holds the workspace. On any
// failure everything opened so far is closed again.
Result<std::shared_ptr<Store>> OpenWithVault(const std::string& folder,
                                             std::shared_ptr<platform::CredentialVault> vault);

class Store {
 public:
  ~Store();  // Close()
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Marks the store closed, cancels and awaits every run worker, wipes the key session and
  // closes both databases, which releases the workspace. Calling it again does nothing more.
  void Close();

  // The change counter: 0 at open, advanced after every change the workbench displays.
  std::uint64_t Generation() const { return core.generation.load(std::memory_order_acquire); }

  // Absolute path of the files folder.
  const std::string Folder;

  // ---- operations, grouped by the part that carries them ----

  // -- catalogue (catalog_part.h) --

  // Saves the definition as a new revision and makes it the draft; a new ID becomes a new
  // workflow. Returns the new version. Advances the change counter whatever the outcome.
  Result<std::int64_t> Draft(const engine::Workflow& w);
  // Sets the display name, if `version` is the current revision's and `previous` the current
  // name (ErrConflict otherwise); the name must be a single non-blank line (ErrInvalid).
  Status RenameWorkflow(const std::string& id, std::int64_t version, const std::string& previous,
                        const std::string& name);
  // Publishes the draft whose version the caller saw. Advances the counter whatever the outcome.
  Status Publish(const std::string& id, std::int64_t version);
  // Any saved revision of a live workflow; `ref` is the ID or "#" and the canonical number.
  Result<local::Revision> Revision(const std::string& ref, std::int64_t version);
  // Card listings: the board (runs that need attention, pending count), the full view (every
  // run) and the summary view (no runs, timers without inputs).
  Result<std::vector<Card>> BoardCards();
  Result<std::vector<Card>> Cards();
  Result<std::vector<Card>> List();
  Result<Card> Get(const std::string& ref);
  // Whether a published workflow has a code step (the program then starts a code worker early).
  Result<std::vector<std::string>> PublishedCode();
  // Moves the workflow to the trash; `published` and `draft` are the versions the caller saw.
  Status DeleteWorkflow(const std::string& id, std::int64_t published, std::int64_t draft);
  // Trashed workflows, newest first.
  Result<std::vector<TrashItem>> Trash();
  // Restores (purge false) or deletes for good (purge true) the trash entry the caller saw.
  Status FinishTrash(const std::string& id, const std::string& trashedAt, bool purge);

  // -- runs (runs_part.h) --

  // StartManual with an empty start.
  Result<local::Run> Start(const std::string& workflowId);
  // Starts the published revision manually. ErrNotFound: no such live workflow; ErrConflict: a
  // closing store, nothing published, or start.version (when not 0) is not the published one;
  // ErrInvalid: bad inputs. The run may come back waiting_credentials (no worker).
  Result<local::Run> StartManual(const std::string& workflowId, const ManualStart& start);
  // Continues a stopped run (failed, interrupted, waiting_credentials) at its current step.
  Result<local::Run> Resume(const std::string& runId);
  // Running: cancels its worker and returns it still running (it becomes interrupted shortly,
  // or succeeded if its last step finished first). Stopped: ends it. `expectedStatus` must be
  // the stored status, else ErrConflict.
  Result<local::Run> Stop(const std::string& runId, const std::string& expectedStatus);

  // -- history (history_part.h) --

  // One page (1-based, 20 runs) of a workflow's runs at or below `anchor` (0: the newest run).
  Result<HistoryPage> History(const std::string& workflowId, std::int64_t page,
                              std::int64_t anchor);
  // One run, with the live model phase of a running run.
  Result<local::Run> RunDetail(const std::string& runId);
  // The saved output of one finished step.
  Result<json::RawJson> StepOutput(const std::string& runId, const std::string& nodeId);
  // The stored copy of a file a write step wrote, by the step's path.
  Result<std::string> Artifact(const std::string& runId, const std::string& name);
  // Stopped runs of a live workflow that were not dismissed, newest first.
  Result<std::vector<PendingRunSummary>> PendingRuns(const std::string& workflowId);
  // Dismisses the selected runs that still match what the caller saw; returns how many.
  Result<std::int64_t> IgnorePendingRuns(const std::vector<PendingRunSelection>& selections);
  // The inputs last entered for a manual run, when they belong to `version` and that is the
  // published version; else {}.
  Result<json::RawJson> ManualDefaults(const std::string& workflowId, std::int64_t version);
  // The revision and offerable inputs of a run that may take new inputs (ErrConflict otherwise).
  Result<local::RetryOptions> RetryOptions(const std::string& runId);
  // resume with new inputs of a run stopped at its first step; `updatedAt` is what the caller saw.
  Result<local::Run> RetryWithInputs(const std::string& runId, const std::string& updatedAt,
                                     const ManualStart& start);

  // -- credentials (credentials.h) --

  // Every slot, by name then ID, with whether a usable secret is stored.
  Result<std::vector<Credential>> Credentials();
  // Declares a slot or confirms an existing one with the same binding.
  Result<Credential> EnsureCredential(const CredentialSpec& spec);
  // Seals and stores a slot's secret (workbench only).
  Status SetCredential(const std::string& id, const std::string& value);
  // The slot and its opened secret, for a network or model step about to run; no store lock.
  Result<CredentialSecret> CredentialValue(const std::string& id);
  // The workflows (display forms) that could still use the slot.
  Result<std::vector<std::string>> CredentialUsers(const std::string& id);
  // Deletes the slot's secret, and the slot when nothing uses it; `expected` is the list of
  // users the user confirmed.
  Status DeleteCredential(const std::string& id, const std::vector<std::string>& expected);

  // -- key session (key_session.h) --

  // The user's unlock: may make the system's secret store ask the user.
  Status AuthorizeCredentials();
  // Whether the workspace master key is in memory.
  bool WorkspaceUnlocked();

  // -- timers (timers.h) --

  // The timer loop, until the context ends; the program runs it on a thread of its own.
  void RunSchedules(const Context& ctx);
  // Saves the timer of a published workflow; `version` and `revision` are what the caller saw
  // (revision 0: none yet). ErrNotFound, ErrConflict, or ErrInvalid with the rule's message.
  Status SetTimer(const std::string& flow, std::int64_t version, std::int64_t revision,
                  const TimerPlan& plan, std::chrono::system_clock::time_point now);

  // -- webhooks (webhooks.h) --

  // A new token for the published version (replacing any earlier one), un-paused.
  Result<std::string> IssueWebhook(const std::string& flow, std::int64_t version);
  // Enabling issues a token only when the version has none (returning it), else un-pauses and
  // returns ""; disabling pauses the version's key.
  Result<std::string> SetWebhookEnabled(const std::string& flow, std::int64_t version,
                                        bool enabled);
  // The stored token of the published version's key, "" when only its digest was kept.
  Result<std::string> WebhookToken(const std::string& flow, std::int64_t version);
  // A delivery: starts one run per delivery key ("" for none) and returns it, or the earlier
  // run of the same key and payload.
  Result<local::Run> FireWebhook(const std::string& flow, const std::string& token,
                                 std::string_view body, const std::string& deliveryKey);

  // -- backup (backup.h) --

  // Writes one complete encrypted backup of the workspace into `out` (an incomplete one on
  // failure, which the caller discards). The work factor is lowered only by tests.
  Status ExportWorkspace(const age::Sink& out, std::string_view password,
                         int workFactor = age::kWorkFactor);
  // Restores a backup into a new workspace folder under `base` (base/workspaces/<hex>), proves
  // every sealed secret opens with the carried key, hands that key to the vault, and points
  // base/active-workspace at it; then this store is closed for good and the program must
  // restart. On failure nothing is left behind and this store stays open.
  Status ImportWorkspace(const std::string& base, const age::Source& backup,
                         std::string_view password);

  // -- agent tokens (agent_tokens.h) --

  // A new access token, bound to `client` when not empty (CreateToken: none).
  Result<std::string> CreateToken();
  Result<std::string> CreateClientToken(const std::string& client);
  // Whether `token` is a valid agent access token.
  bool HasToken(const std::string& token);
  // The client a token was made for, or "".
  std::string ClientForToken(const std::string& token);
  // Remembers that `client` used `token` now (at most every 30 s per token); errors ignored.
  void RecordClientVisit(const std::string& client, const std::string& token);
  // The token digest and time of the client's last visit; empty when none.
  AgentVisit ClientVisit(const std::string& client);
  // Deletes one token; Revoke deletes every token with its clients and visits.
  Status DiscardToken(const std::string& token);
  Status Revoke();

  // -- agent runs (agent_runs.h) --

  // Published workflows that agents may call as tools, by ID.
  Result<std::vector<WorkflowTool>> WorkflowTools();
  // Starts a run of the tool's workflow at exactly `version` for the caller (token digest).
  Result<ToolRun> StartWorkflowTool(const std::string& flow, std::int64_t version,
                                    const agent::TokenDigest& caller,
                                    const std::map<std::string, json::RawJson>& args);
  // A run that the same caller started through a tool (ErrNotFound otherwise).
  Result<ToolRun> WorkflowToolRun(const std::string& runId, const agent::TokenDigest& caller);
  // Returns when the run has no worker any more, or at `deadline`.
  void AwaitRunEnd(const std::string& runId, std::chrono::steady_clock::time_point deadline);

 private:
  friend Result<std::shared_ptr<Store>> OpenWithVault(const std::string&,
                                                      std::shared_ptr<platform::CredentialVault>);
  friend struct StoreTestPeer;  // tests only: tests/unit/local/store_peer.h
  friend struct RunsTestPeer;   // tests only: tests/unit/runs/runs_peer.h
  friend struct TimersTestPeer;  // tests only: tests/unit/timers/timers_peer.h

  Store(std::string folder, Db db, Db owner, std::shared_ptr<platform::CredentialVault> vault);

  // Opening stages, in the order OpenWithVault runs them: the schema (store.cpp), credential
  // set-up, crash repair of runs left running, seeding of an empty workspace.
  Status open(const std::string& workspaceFolder);
  Status applySchema();
  // Closes the key session and both databases: the end of Close and of a failed open.
  void closeResources();
  // The content of a restore, into the fresh store `target` (backup_import.cpp).
  Status restoreInto(Store& target, TarReader& tar, const Bytes& key, bool* keyWritten);

  StoreCore core;
  // Parts, each bound to the core (and to the sibling parts it calls) at construction.
  KeySessionPart keySession{core};
  CredentialsPart credentials{core, keySession};
  CatalogPart catalog{core, credentials};
  RunsPart runs{core, history, credentials};
  HistoryPart history{core, catalog, runs};
  TimersPart timers{core, runs};
  WebhooksPart webhooks{core, runs, keySession};
  BackupPart backup{core, keySession, credentials};
  AgentTokensPart agentTokens{core};
  AgentRunsPart agentRuns{core, runs};
};

}  // namespace tw::local
