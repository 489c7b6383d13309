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
// Lock order: mu, then keyMu; never the other way round. Close takes mu only to mark the store
// closed and cancel workers, never while it waits for them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "local/catalog.h"
#include "local/credential_slots.h"
#include "local/db.h"
#include "local/history.h"
#include "local/runs.h"
#include "local/wait_group.h"
#include "platform/vault.h"

namespace tw::local {

// Mail hand-off: (context, recipient, subject, body).
using SendMailFunc = std::function<Status(const Context& ctx, const std::string& recipient,
                                          const std::string& subject, const std::string& body)>;
// Credentialed fetch: (context, url, origin, header name, scheme, secret) → the response JSON.
using FetchCredentialJSONFunc = std::function<Result<json::RawJson>(
    const Context& ctx, const std::string& url, const std::string& origin,
    const std::string& header, const std::string& scheme, const std::string& secret)>;

// The hooks a store gets at open. Each lives in its own source file so that the mail and fetch
// modules replace them without touching the store.
SendMailFunc defaultMailSender();                  // mail_sender.cpp
FetchCredentialJSONFunc defaultCredentialFetch();  // credential_fetch.cpp

// A live run worker. Close calls cancel; the worker removes its own entry when it ends.
struct RunWorker {
  std::function<void()> cancel;
  json::RawJson formInput;   // handed over at start or retry, dropped once used
  std::string modelNode;     // the model step whose request is in flight
  std::string modelPhase;    // "connecting", "waiting" or "responding"
  std::uint64_t serial = 0;  // tells a worker from a newer one of the same run
};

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
  std::uint64_t Generation() const { return generation.load(std::memory_order_acquire); }

  // Absolute path of the files folder.
  const std::string Folder;

  // ---- operations of the store parts: each part declares its own under its marker ----

  // -- catalogue (catalog.cpp) --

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
  // Moves the workflow to the trash; `published` and `draft` are the versions the caller saw.
  Status DeleteWorkflow(const std::string& id, std::int64_t published, std::int64_t draft);
  // Trashed workflows, newest first.
  Result<std::vector<TrashItem>> Trash();
  // Restores (purge false) or deletes for good (purge true) the trash entry the caller saw.
  Status FinishTrash(const std::string& id, const std::string& trashedAt, bool purge);

  // -- runs (runs.cpp) --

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

  // -- history (history.cpp) --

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

  // -- mail (mail.cpp) --

  // -- timers (timers.cpp) --

  // -- webhooks (webhooks.cpp) --

  // -- credentials (credentials.cpp) --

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

  // -- key session (key_session.cpp) --

  // The user's unlock: may make the system's secret store ask the user.
  Status AuthorizeCredentials();
  // Whether the workspace master key is in memory.
  bool WorkspaceUnlocked();

  // -- backup and restore (backup.cpp) --

  // -- agent tools and tokens (agent_tokens.cpp) --

 private:
  friend Result<std::shared_ptr<Store>> OpenWithVault(const std::string&,
                                                      std::shared_ptr<platform::CredentialVault>);
  friend struct StoreTestPeer;  // tests only: tests/unit/local/store_peer.h

  Store(std::string folder, Db db, Db owner, std::shared_ptr<platform::CredentialVault> vault);

  // Advances the change counter.
  void bump() { generation.fetch_add(1, std::memory_order_acq_rel); }

  // Opening stages, in the order OpenWithVault runs them.
  Status applySchema();                               // store.cpp
  Status initCredentials(const std::string& folder);  // credentials.cpp
  Status repairRuns();                                // runs_repair.cpp: runs left running
  Status seed();                                      // seed.cpp: an empty workspace

  // Wipes sessionKey and sets keyClosed, under keyMu (key_session.cpp).
  void closeKeySession();
  // Closes the key session and both databases: the end of Close and of a failed open.
  void closeResources();

  // ---- internal helpers of the store parts, under the same markers ----

  // -- catalogue (catalog.cpp) --

  enum class CardView { Summary, Full, Board };
  // Draft without advancing the counter; seeding uses it while the store opens.
  Result<std::int64_t> saveDraft(const engine::Workflow& w);
  // Every step that names a credential must name a declared one (inside the draft's transaction).
  Status draftCredentialsLocked(const std::vector<engine::Node>& nodes);
  // Card assembly under mu: every live workflow, or the one `ref` names.
  Result<std::vector<Card>> cardsLocked(CardView view, const std::string* ref);
  // The deletions of a purge, inside the caller's transaction.
  Status purgeWorkflow(Tx& tx, const std::string& id);
  // Decoded revisions with their summaries (before the display name), under mu. Revisions are
  // never rewritten, so entries stay valid until a purge; a full listing keeps only what it used.
  using RevisionKey = std::pair<std::string, std::int64_t>;
  std::map<RevisionKey, std::shared_ptr<const local::Revision>> revisionCache;

  // -- runs (runs.cpp) --

  friend struct RunsTestPeer;  // tests only: tests/unit/runs/runs_peer.h

  // Creates and inserts a run of (flow, version) inside the caller's transaction, with mu held;
  // the caller commits and then calls dispatchLocked.
  Result<local::Run> startLocked(Tx& tx, const std::string& flow, std::int64_t version,
                                 const std::string& raw, std::string_view source, bool manualMail);
  // The run's first output from the trigger's raw input.
  Result<json::RawJson> initialInput(const std::string& raw, std::string_view source,
                                     const engine::Workflow& w);
  // Sets the run waiting_credentials (or interrupted) when a named credential is not usable.
  Status checkRequiredCredentials(local::Run& r, const std::vector<std::string>& ids);
  // Whether one credential is filled in and usable.
  Result<bool> credentialReady(const std::string& id);
  // Advances the counter and starts the run's worker if it is running; mu held.
  void dispatchLocked(const local::Run& r);
  // The worker task and its loop.
  void runWorker(Context ctx, std::string runId, std::uint64_t serial);
  Status process(const Context& ctx, const std::string& runId, std::uint64_t serial);
  // Executes one step by kind.
  Result<StepDone> executeNode(const Context& ctx, local::Run& r, const engine::Node& node,
                               std::uint64_t serial);
  // Kinds that later parts bring (network, model, mail, form fill).
  Result<StepDone> storeStep(const Context& ctx, local::Run& r, const engine::Node& node,
                             const json::RawJson& formInput);
  // Makes one finished step durable: its output, a written file's copy and the run body.
  Status checkpoint(local::Run& r, const engine::Node& node);
  Result<local::Run> resume(const std::string& runId, const ManualStart* start,
                            const std::string& updatedAt);
  // A run of a live workflow (ErrNotFound otherwise).
  Result<local::Run> run(const std::string& runId);
  // Decoded run bodies of a workflow (every workflow when empty), newest first.
  Result<std::vector<local::Run>> runs(const std::string& workflowId);
  Result<std::vector<local::Run>> queryRuns(Stmt& query);
  // saveRun on the database, then advance the counter (also when the write failed).
  Status save(local::Run& r);
  // Sets updatedAt to now and upserts the row.
  Status saveRun(local::Run& r);
  // The definition of a saved revision.
  Result<engine::Workflow> loadRevision(const std::string& flow, std::int64_t version);

  StepEngine stepEngine = engineSteps();  // the engine's dispatcher; tests drive steps by hand
  std::uint64_t workerSerial = 0;         // under mu

  // -- history (history.cpp) --

  // The inputs a run was started with, as far as they can be offered again.
  std::map<std::string, json::RawJson> scalarEntryInputs(const local::Run& r,
                                                         const engine::Workflow& w);
  // Stores them as the workflow's manual defaults, inside the caller's transaction.
  Status rememberManualInputs(Tx& tx, const local::Run& r, const engine::Workflow& w);

  // -- mail (mail.cpp) --

  // -- timers (timers.cpp) --

  // -- webhooks (webhooks.cpp) --

  // -- credentials (credentials.cpp) --

  std::unique_ptr<CredentialSlots> slots;  // made by initCredentials

  // -- key session (key_session.cpp) --

  std::unique_ptr<KeySession> keys;  // made by initCredentials; holds keyMu and the key

  // -- backup and restore (backup.cpp) --

  // -- agent tools and tokens (agent_tokens.cpp) --

  SendMailFunc sendMail;
  FetchCredentialJSONFunc fetchCredentialJSON;
  std::atomic<std::uint64_t> generation{0};
  std::mutex mu;  // the store mutex
  Db db;          // tarnwheel.sqlite
  Db owner;       // owner.sqlite, holding the workspace lock for the store's life
  std::shared_ptr<platform::CredentialVault> vault;
  std::map<std::string, RunWorker> workers;  // by run ID, under mu
  bool closed = false;                       // under mu
  WaitGroup wg;                              // one count per live run-worker task
};

}  // namespace tw::local
