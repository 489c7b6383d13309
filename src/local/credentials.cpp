#include "local/credentials.h"

#include "local/store.h"

#include <openssl/evp.h>

#include <filesystem>

#include "base/token.h"
#include "engine/origin.h"

namespace tw::local {

namespace {

const char* const kTables = R"sql(
CREATE TABLE IF NOT EXISTS credential_slots (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, origin TEXT NOT NULL, header TEXT NOT NULL,
  scheme TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS credential_models (
  id TEXT PRIMARY KEY REFERENCES credential_slots(id), base_url TEXT NOT NULL, model TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS workspace_identity (
  singleton INTEGER PRIMARY KEY CHECK(singleton=1), identity TEXT NOT NULL);
INSERT OR IGNORE INTO workspace_identity(singleton, identity) VALUES (1, lower(hex(randomblob(32))));
)sql";

const char* const kSlotQuery =
    "SELECT s.id, s.name, s.origin, s.header, s.scheme, COALESCE(m.base_url,''), "
    "COALESCE(m.model,'') FROM credential_slots s LEFT JOIN credential_models m ON m.id=s.id";

CredentialSpec slotFrom(const Stmt& q) {
  return {q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5), q.text(6)};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return lower(a) == lower(b);
}

// The secret as a step may use it.
bool usableSecret(const CredentialSpec& slot, std::string_view secret) {
  if (slot.scheme == "model") return parseModelSettings(secret).has_value();
  return validPlainSecret(secret);
}

}  // namespace

std::string scopeDigest(const std::vector<std::string_view>& parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) EVP_DigestUpdate(ctx, "\0", 1);
    EVP_DigestUpdate(ctx, parts[i].data(), parts[i].size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  return hexEncode(digest, n);
}

std::string CredentialsPart::legacyScope(const CredentialSpec& slot) const {
  const std::string header = lower(slot.header);
  return scopeDigest({core.vaultScope, slot.origin, header, slot.scheme});
}

Status CredentialsPart::init(const std::string& folder) {
  TRY_STATUS(core.db.exec(kTables));
  std::string identity;
  {
    Stmt q = TRY(core.db.prepare("SELECT identity FROM workspace_identity WHERE singleton=1"));
    if (!TRY(q.step())) return fail("workspace identity missing");
    identity = q.text(0);
  }
  std::error_code ec;
  std::string resolved = std::filesystem::canonical(folder, ec).string();
  if (ec) return fail(Error("realpath " + folder + ": " + ec.message()));
  core.vaultScope = scopeDigest({identity, resolved});
  TRY_STATUS(keys_.attach(core.vaultScope));
  TRY_STATUS(initSecretStorage());
  if (auto moved = migrateLegacy(false); !moved && !moved.error().is(ErrVaultUnavailable)) {
    return fail(moved.error());
  }
  return ok();
}

Status CredentialsPart::initSecretStorage() {
  Tx tx = TRY(core.db.begin());
  Stmt q =
      TRY(core.db.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                          "name='credential_secrets')"));
  TRY(q.step());
  bool exists = q.int64(0) != 0;
  q = Stmt();
  if (!exists) {
    TRY_STATUS(
        core.db.exec("CREATE TABLE credential_secrets (id TEXT PRIMARY KEY, sealed BLOB NOT NULL);"
                     "CREATE TABLE credential_legacy (id TEXT PRIMARY KEY);"
                     "INSERT INTO credential_legacy(id) SELECT id FROM credential_slots;"));
  }
  return tx.commit();
}

Result<CredentialSpec> CredentialsPart::getCredential(const std::string& id) {
  Stmt q = TRY(core.db.prepare(std::string(kSlotQuery) + " WHERE s.id=?", id));
  if (!TRY(q.step())) return fail(ErrNotFound);
  return slotFrom(q);
}

Result<bool> CredentialsPart::credentialReady(const std::string& id,
                                              std::optional<bool>* keyAvailable) {
  bool sealed, legacy;
  {
    Stmt q =
        TRY(core.db.prepare("SELECT EXISTS(SELECT 1 FROM credential_secrets WHERE id=?),"
                            "EXISTS(SELECT 1 FROM credential_legacy WHERE id=?)",
                            id, id));
    TRY(q.step());
    sealed = q.int64(0) != 0;
    legacy = q.int64(1) != 0;
  }
  if (sealed) {
    if (keys_.WorkspaceUnlocked()) return true;
    if (keyAvailable && *keyAvailable) return **keyAvailable;
    // Whether the key could be had, asked without any interaction.
    bool has = TRY(keys_.vault().Has(keys_.scope(), kMasterKeyAccount));
    if (keyAvailable) *keyAvailable = has;
    return has;
  }
  if (legacy) return fail(ErrVaultUnavailable);
  return false;
}

Result<std::vector<Credential>> CredentialsPart::Credentials() {
  std::lock_guard lock(core.mu);
  TRY_STATUS(migrateLegacy(false));
  std::vector<Credential> out;
  {
    Stmt q = TRY(core.db.prepare(std::string(kSlotQuery) + " ORDER BY s.name, s.id"));
    while (TRY(q.step())) out.push_back({slotFrom(q), false});
  }
  std::optional<bool> keyAvailable;
  for (Credential& c : out) c.ready = TRY(credentialReady(c.spec.id, &keyAvailable));
  return out;
}

Result<Credential> CredentialsPart::EnsureCredential(const CredentialSpec& in) {
  CredentialSpec spec = TRY(normalizeCredential(in));
  std::lock_guard lock(core.mu);
  Tx tx = TRY(core.db.begin());
  const bool inserted =
      TRY(core.db.run(
          "INSERT INTO credential_slots(id,name,origin,header,scheme) VALUES(?,?,?,?,?) "
          "ON CONFLICT(id) DO NOTHING",
          spec.id, spec.name, spec.origin, spec.header, spec.scheme)) > 0;
  CredentialSpec stored = TRY(getCredential(spec.id));
  if (stored.origin != spec.origin || !equalFold(stored.header, spec.header) ||
      stored.scheme != spec.scheme) {
    return fail(ErrConflict.detail("凭证 ID 已绑定其他服务"));
  }
  bool ready = inserted ? false : TRY(credentialReady(spec.id));
  if (!spec.baseURL.empty() && (spec.baseURL != stored.baseURL || spec.model != stored.model)) {
    if (ready || !stored.baseURL.empty()) {
      return fail(ErrConflict.detail("该凭证已有模型配置，请使用其他凭证 ID"));
    }
    TRY(core.db.run("INSERT INTO credential_models(id,base_url,model) VALUES(?,?,?)", spec.id,
                    spec.baseURL, spec.model));
    stored.baseURL = spec.baseURL;
    stored.model = spec.model;
  }
  TRY_STATUS(tx.commit());
  core.bump();
  return Credential{std::move(stored), ready};
}

Status CredentialsPart::SetCredential(const std::string& id, const std::string& value) {
  std::lock_guard lock(core.mu);
  CredentialSpec slot = TRY(getCredential(id));
  if (slot.scheme == "model") {
    auto settings = parseModelSettings(value);
    if (!settings) return fail(ErrInvalid.detail(settings.error().message()));
    Wiped wipeSecret(settings->secret);
    if (!slot.baseURL.empty() &&
        (settings->baseURL != slot.baseURL || settings->model != slot.model)) {
      return fail(ErrInvalid.detail("提供者或模型与此凭证的配置不符"));
    }
  } else if (!validPlainSecret(value)) {
    return fail(ErrInvalid.detail("密钥应为单行可见 ASCII 字符"));
  }
  TRY_STATUS(keys_.saveSecret(slot, value));
  core.bump();
  return ok();
}

Result<CredentialSecret> CredentialsPart::CredentialValue(const std::string& id) {
  CredentialSecret out;
  out.spec = TRY(getCredential(id));
  out.secret = TRY(keys_.readSecret(out.spec));
  if (!usableSecret(out.spec, out.secret)) return fail(ErrCredentialMissing);
  return out;
}

Result<std::vector<std::string>> CredentialsPart::credentialUsers(const std::string& id) {
  TRY(getCredential(id));
  // Every version that can still run, joined to its revision; a body that is not JSON names
  // no credential rather than stopping the list.
  Stmt q = TRY(core.db.prepare(R"sql(
    WITH versions(flow, version) AS (
      SELECT id, published FROM workflows UNION SELECT id, draft FROM workflows
      UNION SELECT flow, published FROM workflow_trash UNION SELECT flow, draft FROM workflow_trash
      UNION SELECT flow, json_extract(body, '$.version') FROM runs
        WHERE json_valid(body) AND json_extract(body, '$.status')
          IN ('running', 'waiting_credentials', 'failed', 'interrupted'))
    SELECT DISTINCT COALESCE(n.name, CASE WHEN json_valid(r.body) THEN json_extract(r.body, '$.name') END, '')
      || ' · #' || num.number AS label
    FROM versions v
    JOIN revisions r ON r.flow = v.flow AND r.version = v.version
    JOIN workflow_numbers num ON num.flow = v.flow
    LEFT JOIN workflow_names n ON n.flow = v.flow
    WHERE json_valid(r.body) AND json_type(r.body, '$.nodes') = 'array'
      AND EXISTS (SELECT 1 FROM json_each(r.body, '$.nodes') e
                  WHERE json_type(e.value) = 'object' AND json_extract(e.value, '$.credential') = ?)
    ORDER BY label)sql",
                               id));
  std::vector<std::string> users;
  while (TRY(q.step())) users.push_back(q.text(0));
  return users;
}

Result<std::vector<std::string>> CredentialsPart::CredentialUsers(const std::string& id) {
  Tx tx = TRY(core.db.begin());  // one consistent view; rolled back when it goes
  return credentialUsers(id);
}

Status CredentialsPart::DeleteCredential(const std::string& id,
                                         const std::vector<std::string>& expected) {
  std::lock_guard lock(core.mu);
  Tx tx = TRY(core.db.begin());
  std::vector<std::string> users = TRY(credentialUsers(id));
  if (users != expected) return fail(ErrConflict.detail("凭证的关联工作流已变化，请重新确认"));
  bool legacy;
  {
    Stmt q = TRY(core.db.prepare("SELECT EXISTS(SELECT 1 FROM credential_legacy WHERE id=?)", id));
    TRY(q.step());
    legacy = q.int64(0) != 0;
  }
  if (legacy) {
    CredentialSpec slot = TRY(getCredential(id));
    const std::string scope = legacyScope(slot);
    if (TRY(keys_.vault().Has(scope, id))) {
      auto* deleter = platform::deleterOf(keys_.vault());
      if (!deleter) return fail(ErrVaultUnavailable);
      if (auto gone = deleter->Delete(scope, id); !gone && !gone.error().is(ErrCredentialMissing)) {
        return fail(gone.error());
      }
    }
  }
  TRY(core.db.run("DELETE FROM credential_legacy WHERE id=?", id));
  TRY(core.db.run("DELETE FROM credential_secrets WHERE id=?", id));
  if (users.empty()) {
    TRY(core.db.run("DELETE FROM credential_models WHERE id=?", id));
    TRY(core.db.run("DELETE FROM credential_slots WHERE id=?", id));
  }
  TRY_STATUS(tx.commit());
  core.bump();
  return ok();
}

Status CredentialsPart::draftCredentialsLocked(const std::vector<engine::Node>& nodes) {
  for (const engine::Node& n : nodes) {
    if (n.credential.empty()) continue;
    auto slot = getCredential(n.credential);
    if (!slot) {
      if (!slot.error().is(ErrNotFound)) return fail(slot.error());
      return fail(ErrInvalid.detail("步骤 " + n.id + " 引用的凭证 " + n.credential +
                                    " 尚未声明，请先调用 ensure_credential 创建凭证后再保存草稿"));
    }
    if (n.kind == "model_json") {
      if (slot->scheme != "model") return fail(ErrInvalid.detail("请选择模型凭证"));
      continue;
    }
    auto origin = engine::CredentialOrigin(n.url);
    if (!origin || *origin != slot->origin) {
      return fail(
          ErrInvalid.detail("步骤 " + n.id + " 的请求地址必须位于凭证绑定的来源 " + slot->origin));
    }
  }
  return ok();
}

Status CredentialsPart::AuthorizeCredentials() {
  std::lock_guard lock(core.mu);
  auto key = keys_.loadMasterKey(false, true);
  if (key) {
    wipe(*key);
  } else if (!key.error().is(ErrCredentialMissing)) {
    return fail(key.error());
  } else if (TRY(keys_.sealedRowsExist())) {
    return fail(ErrVaultUnavailable.detail("请使用加密工作区备份恢复主密钥"));
  }
  return migrateLegacy(true);
}

Result<std::vector<std::string>> CredentialsPart::pendingLegacyIDs() {
  Stmt q = TRY(core.db.prepare("SELECT id FROM credential_legacy"));
  std::vector<std::string> ids;
  while (TRY(q.step())) ids.push_back(q.text(0));
  return ids;
}

Status CredentialsPart::migrateLegacy(bool interactive) {
  std::vector<std::string> ids = TRY(pendingLegacyIDs());
  std::optional<Error> first;
  for (const std::string& id : ids) {
    if (auto moved = migrateSlot(id, interactive); !moved && !first) first = moved.error();
  }
  if (first) return fail(*first);
  return ok();
}

Status CredentialsPart::migrateSlot(const std::string& id, bool interactive) {
  CredentialSpec slot = TRY(getCredential(id));
  const std::string scope = legacyScope(slot);
  platform::CredentialVault& vault = keys_.vault();
  if (TRY(vault.Has(scope, id))) {
    auto sealed = keys_.readSecret(slot);
    if (sealed) {
      wipe(*sealed);  // an existing sealed secret wins over the old item
    } else if (sealed.error().is(ErrCredentialMissing)) {
      std::string old = TRY(keys_.vaultRead(scope, id, interactive));
      Wiped wipeOld(old);
      TRY_STATUS(keys_.saveSecret(slot, old));
      auto back = keys_.readSecret(slot);
      bool same = back && *back == old;
      if (back) wipe(*back);
      if (!same) return fail(ErrVaultUnavailable);
    } else {
      return fail(sealed.error());
    }
    if (auto* deleter = platform::deleterOf(vault)) {
      if (auto gone = deleter->Delete(scope, id); !gone && !gone.error().is(ErrCredentialMissing)) {
        return fail(gone.error());
      }
    }
  }
  TRY(core.db.run("DELETE FROM credential_legacy WHERE id=?", id));
  return ok();
}

// ---- the store's operations ----

Result<std::vector<Credential>> Store::Credentials() {
  return credentials.Credentials();
}

Result<Credential> Store::EnsureCredential(const CredentialSpec& spec) {
  return credentials.EnsureCredential(spec);
}

Status Store::SetCredential(const std::string& id, const std::string& value) {
  return credentials.SetCredential(id, value);
}

Result<CredentialSecret> Store::CredentialValue(const std::string& id) {
  return credentials.CredentialValue(id);
}

Result<std::vector<std::string>> Store::CredentialUsers(const std::string& id) {
  return credentials.CredentialUsers(id);
}

Status Store::DeleteCredential(const std::string& id, const std::vector<std::string>& expected) {
  return credentials.DeleteCredential(id, expected);
}

Status Store::AuthorizeCredentials() {
  return credentials.AuthorizeCredentials();
}

bool Store::WorkspaceUnlocked() {
  return keySession.WorkspaceUnlocked();
}

}  // namespace tw::local
