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
#include "local/db.h"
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

  // -- history (history.cpp) --

  // -- mail (mail.cpp) --

  // -- timers (timers.cpp) --

  // -- webhooks (webhooks.cpp) --

  // -- credentials (credentials.cpp) --

  // -- key session (key_session.cpp) --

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

  // -- history (history.cpp) --

  // -- mail (mail.cpp) --

  // -- timers (timers.cpp) --

  // -- webhooks (webhooks.cpp) --

  // -- credentials (credentials.cpp) --

  // -- key session (key_session.cpp) --

  // -- backup and restore (backup.cpp) --

  // -- agent tools and tokens (agent_tokens.cpp) --

  SendMailFunc sendMail;
  FetchCredentialJSONFunc fetchCredentialJSON;
  std::atomic<std::uint64_t> generation{0};
  std::mutex mu;  // the store mutex
  Db db;          // tarnwheel.sqlite
  Db owner;       // owner.sqlite, holding the workspace lock for the store's life
  std::shared_ptr<platform::CredentialVault> vault;
  std::string vaultScope;  // set by initCredentials
  std::mutex keyMu;        // guards sessionKey and keyClosed
  Bytes sessionKey;        // the workspace master key while unlocked
  bool keyClosed = false;
  std::map<std::string, RunWorker> workers;  // by run ID, under mu
  bool closed = false;                       // under mu
  WaitGroup wg;                              // one count per live run-worker task
};

}  // namespace tw::local
