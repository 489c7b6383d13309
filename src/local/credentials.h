#pragma once
// Credential slots: the declared places for secrets that steps use by ID, bound to one HTTPS
// origin and header (or to a model provider), with their sealed secrets and the workspace
// identity from which the vault scope comes (credentials.cpp). The store facade forwards to
// this part.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/workflow.h"
#include "local/credential_spec.h"
#include "local/db.h"
#include "local/key_session.h"

namespace tw::local {

// A slot's declaration with its opened secret, for a step about to run. The secret is wiped by
// whoever holds it last.
struct CredentialSecret {
  CredentialSpec spec;
  std::string secret;
  CredentialSecret() = default;
  CredentialSecret(CredentialSecret&&) = default;
  CredentialSecret& operator=(CredentialSecret&&) = default;
  ~CredentialSecret() { wipe(secret); }
};

class CredentialsPart {
 public:
  CredentialsPart(StoreCore& core, KeySessionPart& keys) : core(core), keys_(keys) {}

  // Opening: tables, identity and vault scope, the key's vault, sealed storage, then the
  // migration of legacy items (a locked vault does not stop the opening).
  Status init(const std::string& folder);

  Result<std::vector<Credential>> Credentials();
  Result<Credential> EnsureCredential(const CredentialSpec& spec);
  Status SetCredential(const std::string& id, const std::string& value);
  // The slot and its secret for a step; a malformed stored secret reads as missing.
  Result<CredentialSecret> CredentialValue(const std::string& id);
  Result<std::vector<std::string>> CredentialUsers(const std::string& id);
  Status DeleteCredential(const std::string& id, const std::vector<std::string>& expected);
  // The user's unlock.
  Status AuthorizeCredentials();

  // Whether the slot has a usable secret; no lock of its own (callers may hold mu and a
  // transaction). `keyAvailable` caches the vault's answer across one listing.
  Result<bool> credentialReady(const std::string& id, std::optional<bool>* keyAvailable = nullptr);
  // Inside a draft's transaction: every step that names a credential names a declared one
  // that fits the step.
  Status draftCredentialsLocked(const std::vector<engine::Node>& nodes);

  // The service suffix of a slot's secret in the older one-item-per-credential layout.
  std::string legacyScope(const CredentialSpec& slot) const;

  // Moves old per-credential vault items into sealed rows (opening and export).
  Status migrateLegacy(bool interactive);

 private:
  Result<CredentialSpec> getCredential(const std::string& id);
  Result<std::vector<std::string>> credentialUsers(const std::string& id);
  Status initSecretStorage();
  Status migrateSlot(const std::string& id, bool interactive);
  Result<std::vector<std::string>> pendingLegacyIDs();

  StoreCore& core;
  KeySessionPart& keys_;
};

// Lowercase hex SHA-256 of the parts joined with single zero bytes.
std::string scopeDigest(const std::vector<std::string_view>& parts);

}  // namespace tw::local
