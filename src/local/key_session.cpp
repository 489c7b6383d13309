// The key session: the workspace master key while it is unlocked.
#include "local/key_session.h"

#include "base/token.h"

namespace tw::local {

namespace {

const char* const kVaultTable =
    "CREATE TABLE IF NOT EXISTS workspace_vault ("
    "singleton INTEGER PRIMARY KEY CHECK(singleton=1), kind TEXT NOT NULL)";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 hexadecimal characters of either case to 32 bytes; anything else is no key.
Result<Bytes> decodeKey(const std::string& text) {
  if (text.size() != 2 * kMasterKeyBytes) return fail(ErrVaultUnavailable);
  Bytes key(kMasterKeyBytes);
  for (std::size_t i = 0; i < kMasterKeyBytes; ++i) {
    int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      wipe(key);
      return fail(ErrVaultUnavailable);
    }
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

// Stands for a recorded vault this build cannot offer: every call fails with why.
class UnreachableVault : public platform::CredentialVault {
 public:
  UnreachableVault(std::string_view kind, Error why) : kind_(kind), why_(std::move(why)) {}
  std::string_view kind() const override { return kind_; }
  Result<bool> Has(std::string_view, std::string_view) override { return fail(why_); }
  Result<std::string> Read(std::string_view, std::string_view) override { return fail(why_); }
  Status Write(std::string_view, std::string_view, std::string_view) override { return fail(why_); }

 private:
  std::string kind_;
  Error why_;
};

}  // namespace

Result<std::string> KeySessionPart::recordedKind() {
  Stmt q = TRY(core.db.prepare("SELECT kind FROM workspace_vault WHERE singleton=1"));
  if (!TRY(q.step())) return std::string();
  return q.text(0);
}

Status KeySessionPart::recordKind(std::string_view kind) {
  TRY(
      core.db.run("INSERT INTO workspace_vault(singleton,kind) VALUES(1,?) "
                  "ON CONFLICT(singleton) DO UPDATE SET kind=excluded.kind",
                  kind));
  if (auto* chooser = platform::chooserOf(*core.vault)) {
    if (auto chosen = chooser->vaultOfKind(kind)) vault_ = *chosen;
  }
  return ok();
}

Status KeySessionPart::attach(std::string scope) {
  core.vaultScope = std::move(scope);
  TRY_STATUS(core.db.exec(kVaultTable));
  std::string kind = TRY(recordedKind());
  auto* chooser = platform::chooserOf(*core.vault);
  if (!chooser) return ok();  // a single store chosen by the caller (tests)
  if (!kind.empty()) {
    // An unknown kind (a newer build's) must not open with another vault: every key request
    // then fails as unavailable.
    auto chosen = chooser->vaultOfKind(kind);
    if (chosen)
      vault_ = *chosen;
    else
      vault_ = std::make_shared<UnreachableVault>(kind, chosen.error());
    return ok();
  }
  // A key made before the record existed: find where it is and record that.
  for (const auto& candidate : chooser->candidates()) {
    auto has = candidate->Has(core.vaultScope, kMasterKeyAccount);
    if (has && *has) return recordKind(candidate->kind());
  }
  return ok();
}

bool KeySessionPart::WorkspaceUnlocked() {
  std::lock_guard lock(core.keyMu);
  return !core.sessionKey.empty();
}

Result<std::string> KeySessionPart::vaultRead(std::string_view scope, std::string_view account,
                                              bool interactive) {
  if (interactive) {
    if (auto* reader = platform::authorizedReaderOf(*vault_)) {
      return reader->ReadAuthorized(scope, account);
    }
  }
  return vault_->Read(scope, account);
}

Result<bool> KeySessionPart::sealedRowsExist() {
  Stmt q =
      TRY(core.db.prepare("SELECT EXISTS(SELECT 1 FROM credential_secrets) OR "
                          "EXISTS(SELECT 1 FROM webhook_secrets)"));
  TRY(q.step());
  return q.int64(0) != 0;
}

Result<Bytes> KeySessionPart::loadMasterKey(bool create, bool interactive) {
  std::lock_guard lock(core.keyMu);
  if (core.keyClosed) return fail(ErrVaultUnavailable);
  if (!core.sessionKey.empty()) return Bytes(core.sessionKey);

  bool made = false;
  auto text = vaultRead(core.vaultScope, kMasterKeyAccount, interactive);
  if (!text && text.error().is(ErrCredentialMissing) && create) {
    // A new key could never open what the old one sealed: only a backup brings that key back.
    if (TRY(sealedRowsExist())) {
      return fail(ErrVaultUnavailable.detail("请使用加密工作区备份恢复主密钥"));
    }
    // The record first: a crash after the vault write still finds the key where it says.
    if (TRY(recordedKind()).empty()) TRY_STATUS(recordKind(vault_->kind()));
    std::string fresh = Token();
    if (auto written = vault_->Write(core.vaultScope, kMasterKeyAccount, fresh); !written) {
      wipe(fresh);
      return fail(written.error());
    }
    text = std::move(fresh);
    made = true;
  }
  if (!text) return fail(text.error());
  auto key = decodeKey(*text);
  wipe(*text);
  if (!key) return fail(key.error());
  // A key just made is kept only once it reads back from the vault.
  if (!made) core.sessionKey = *key;
  return key;
}

Status KeySessionPart::saveSecret(const CredentialSpec& slot, std::string_view secret) {
  Bytes key = TRY(loadMasterKey(true, false));
  Wiped wipeKey(key);
  auto cipher = TRY(credentialCipher(key));
  const std::string ad = secretContext(slot.id, slot.name, slot.origin, slot.header, slot.scheme,
                                       slot.baseURL, slot.model);
  Bytes sealed = TRY(cipher.seal(secret, ad));
  TRY(
      core.db.run("INSERT INTO credential_secrets(id,sealed) VALUES(?,?) "
                  "ON CONFLICT(id) DO UPDATE SET sealed=excluded.sealed",
                  slot.id, sealed));
  return ok();
}

Result<std::string> KeySessionPart::readSecret(const CredentialSpec& slot) {
  Bytes sealed;
  {
    Stmt q = TRY(core.db.prepare("SELECT sealed FROM credential_secrets WHERE id=?", slot.id));
    if (!TRY(q.step())) return fail(ErrCredentialMissing);
    sealed = q.bytes(0);
  }
  Bytes key = TRY(loadMasterKey(false, false));
  Wiped wipeKey(key);
  auto cipher = TRY(credentialCipher(key));
  const std::string ad = secretContext(slot.id, slot.name, slot.origin, slot.header, slot.scheme,
                                       slot.baseURL, slot.model);
  auto opened = cipher.open(sealed, ad);
  if (!opened) return fail(ErrVaultUnavailable.detail("凭证完整性校验失败"));
  return std::move(*opened);
}

void KeySessionPart::close() {
  std::lock_guard lock(core.keyMu);
  wipe(core.sessionKey);
  core.sessionKey.shrink_to_fit();
  core.keyClosed = true;  // no key is loaded after this
}

}  // namespace tw::local
