#pragma once
// The key session: the workspace master key, loaded once from the vault and kept in memory
// while the workspace is unlocked, and the sealing and opening of secrets with it.
//
// Where the key lives is recorded in the workspace (table workspace_vault) when the key is first
// made, or when a key made before the record existed is found; from then on the workspace asks
// only that vault, so a Secret Service that is away later reads as "unavailable", never as a
// missing key that a new one would replace.
//
// Lock order: the store's mu, then keyMu. The create path of loadMasterKey reads the database
// while it holds keyMu, so it runs only under mu (filling a credential, enabling a webhook).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "local/core.h"
#include "local/credential_spec.h"
#include "local/db.h"
#include "local/sealing.h"
#include "platform/vault.h"

namespace tw::local {

inline constexpr std::string_view kMasterKeyAccount = "workspace master v1";

// The key session's state (keyMu, sessionKey, keyClosed) lives in the core, shared with Close.
class KeySessionPart {
 public:
  explicit KeySessionPart(StoreCore& core) : core(core), vault_(core.vault) {}

  // At opening, once vaultScope is known: settles which vault holds this workspace's key.
  Status attach(std::string scope);

  // Whether the session holds the key.
  bool WorkspaceUnlocked();
  // A fresh copy of the 32 key bytes, which the caller wipes.
  Result<Bytes> loadMasterKey(bool create, bool interactive);
  // Through ReadAuthorized when interactive and offered, else Read.
  Result<std::string> vaultRead(std::string_view scope, std::string_view account, bool interactive);
  // Seals the secret for the slot and stores it, replacing an earlier one.
  Status saveSecret(const CredentialSpec& slot, std::string_view secret);
  // Opens the slot's stored secret.
  Result<std::string> readSecret(const CredentialSpec& slot);
  // Whether any sealed row exists (credential or webhook secrets).
  Result<bool> sealedRowsExist();
  // Wipes the session key and marks the session closed, under keyMu.
  void close();

  // The vault this workspace's key lives in (or will), and the scope of its items.
  platform::CredentialVault& vault() { return *vault_; }
  const std::string& scope() const { return core.vaultScope; }
  // The recorded vault kind, empty when none is recorded yet.
  Result<std::string> recordedKind();
  // Records the kind (a restore records the vault of the store that restores it).
  Status recordKind(std::string_view kind);

 private:
  StoreCore& core;
  std::shared_ptr<platform::CredentialVault> vault_;  // the recorded kind's vault, once known
};

}  // namespace tw::local
