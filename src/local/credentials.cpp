// Credential slots and the key session, as operations of the store. The work is done by
// CredentialSlots and KeySession; these forward to them.
#include "local/store.h"

namespace tw::local {

namespace {
const Error kNotOpen = ErrVaultUnavailable;
}

// Opening stage: credential tables, workspace identity and vaultScope, sealed-secret storage and
// the migration of legacy secrets.
Status Store::initCredentials(const std::string& folder) {
  keys = std::make_unique<KeySession>(db, vault);
  slots = std::make_unique<CredentialSlots>(db, mu, *keys, [this] { bump(); });
  return slots->init(folder);
}

void Store::closeKeySession() {
  if (keys) keys->close();
}

Result<std::vector<Credential>> Store::Credentials() {
  if (!slots) return fail(kNotOpen);
  return slots->Credentials();
}

Result<Credential> Store::EnsureCredential(const CredentialSpec& spec) {
  if (!slots) return fail(kNotOpen);
  return slots->EnsureCredential(spec);
}

Status Store::SetCredential(const std::string& id, const std::string& value) {
  if (!slots) return fail(kNotOpen);
  return slots->SetCredential(id, value);
}

Result<CredentialSecret> Store::CredentialValue(const std::string& id) {
  if (!slots) return fail(kNotOpen);
  return slots->CredentialValue(id);
}

Result<std::vector<std::string>> Store::CredentialUsers(const std::string& id) {
  if (!slots) return fail(kNotOpen);
  return slots->CredentialUsers(id);
}

Status Store::DeleteCredential(const std::string& id, const std::vector<std::string>& expected) {
  if (!slots) return fail(kNotOpen);
  return slots->DeleteCredential(id, expected);
}

Status Store::AuthorizeCredentials() {
  if (!slots) return fail(kNotOpen);
  return slots->AuthorizeCredentials();
}

bool Store::WorkspaceUnlocked() {
  return keys && keys->WorkspaceUnlocked();
}

Result<bool> Store::credentialReady(const std::string& id) {
  if (!slots) return fail(kNotOpen);
  return slots->credentialReady(id);
}

Status Store::draftCredentialsLocked(const std::vector<engine::Node>& nodes) {
  if (!slots) return fail(kNotOpen);
  return slots->checkDraftCredentials(nodes);
}

}  // namespace tw::local
