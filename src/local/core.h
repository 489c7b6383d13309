#pragma once
// The store's core: the state every part of the store shares. Each part (catalogue, runs,
// history, mail, key session, credentials, timers, webhooks, backup, agent tokens) is a class of
// its own holding a reference to this core; Store (store.h) is the facade over them.
//
// Locking rule — the one place it is written down:
// - `mu` is the store mutex. Every change to the workspace database, to `workers`, `closed` or
//   `workerSerial` happens under it, and a part's helper whose name ends in `Locked` expects its
//   caller to hold it.
// - Some reads run without `mu` and rely on the database lock alone: a Stmt or Tx holds the one
//   connection for its life, so such a read sees each change whole. They are Revision, Trash,
//   StepOutput, Artifact, ManualDefaults and the agent-token check. Everything else takes `mu`,
//   reading a run body included (a body that does not decode is recorded as unreadable then).
// - Nothing may take `mu` while it holds a Stmt or Tx: the holder of `mu` may be waiting for the
//   connection, so that order deadlocks. Take `mu` first, then prepare.
// - Lock order: `mu`, then `keyMu`; never the other way round. Close takes `mu` only to mark the
//   store closed and cancel workers, never while it waits for them.
// - `generation` is atomic and read and advanced without any lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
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
  json::RawJson formInput;   // handed over at start or retry, dropped once used
  std::string modelNode;     // the model step whose request is in flight
  std::string modelPhase;    // "connecting", "waiting" or "responding"
  std::uint64_t serial = 0;  // tells a worker from a newer one of the same run
};

struct StoreCore {
  StoreCore(std::string filesFolder, Db database, Db lock,
            std::shared_ptr<platform::CredentialVault> credentialVault)
      : folder(std::move(filesFolder)),
        sendMail(defaultMailSender()),
        fetchCredentialJSON(defaultCredentialFetch()),
        db(std::move(database)),
        owner(std::move(lock)),
        vault(std::move(credentialVault)) {}
  StoreCore(const StoreCore&) = delete;
  StoreCore& operator=(const StoreCore&) = delete;

  // Advances the change counter.
  void bump() { generation.fetch_add(1, std::memory_order_acq_rel); }

  const std::string folder;  // absolute path of the files folder
  SendMailFunc sendMail;
  FetchCredentialJSONFunc fetchCredentialJSON;
  std::atomic<std::uint64_t> generation{0};
  std::mutex mu;  // the store mutex
  Db db;          // tarnwheel.sqlite
  Db owner;       // owner.sqlite, holding the workspace lock for the store's life
  std::shared_ptr<platform::CredentialVault> vault;
  std::string vaultScope;  // set by the credentials part at open
  std::mutex keyMu;        // guards sessionKey and keyClosed
  Bytes sessionKey;        // the workspace master key while unlocked
  bool keyClosed = false;
  std::map<std::string, RunWorker> workers;  // by run ID, under mu
  std::condition_variable workerEnded;       // notified (mu released) when a worker's entry goes
  std::uint64_t workerSerial = 0;            // under mu
  bool closed = false;                       // under mu
  WaitGroup wg;                              // one count per live run-worker task
};

// Counts the change when the operation returns, whatever its outcome.
struct BumpOnReturn {
  StoreCore& core;
  ~BumpOnReturn() { core.bump(); }
};

}  // namespace tw::local
