// Webhooks: issuing, pausing and showing the secret address, and starting runs from deliveries.
#include "local/webhooks.h"

#include "base/token.h"
#include "local/runs_part.h"
#include "local/store.h"
#include "local/webhook_body.h"

namespace tw::local {

// Applied again at every delivery, so that a database that lost them still takes calls.
const char* const kWebhookTables = R"sql(
CREATE TABLE IF NOT EXISTS webhook_keys (
  flow TEXT PRIMARY KEY, version INTEGER NOT NULL, digest BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS webhook_secrets (flow TEXT PRIMARY KEY, sealed BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS webhook_pauses (flow TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS webhook_deliveries (
  flow TEXT NOT NULL, delivery_key TEXT NOT NULL, payload_digest BLOB NOT NULL, run TEXT NOT NULL,
  PRIMARY KEY (flow, delivery_key));
)sql";

namespace {

BlobRef digestBlob(const Digest& d) {
  return BlobRef{d.data(), d.size()};
}

// A sealed token opens only for the workflow and version it was issued for.
std::string webhookContext(std::string_view flow, std::int64_t version) {
  return "tarnwheel2 webhook secret v1/" + std::string(flow) + "/" + std::to_string(version);
}

std::string_view bytesView(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

Result<bool> WebhooksPart::webhookPublished(const std::string& flow, std::int64_t version) {
  if (version <= 0) return false;
  Stmt st = TRY(core.db.prepare(
      "SELECT CASE WHEN json_valid(r.body) THEN json_extract(r.body, '$.nodes[0].kind') END "
      "FROM workflows w JOIN revisions r ON r.flow = w.id AND r.version = w.published "
      "WHERE w.id = ? AND w.published = ?",
      flow, version));
  if (!TRY(st.step())) return false;
  return st.text(0) != engine::kKindListDirectory;
}

Result<std::string> WebhooksPart::IssueWebhook(const std::string& flow, std::int64_t version) {
  return configureWebhook(flow, version, true, true);
}

Result<std::string> WebhooksPart::SetWebhookEnabled(const std::string& flow, std::int64_t version,
                                                    bool enabled) {
  return configureWebhook(flow, version, enabled, false);
}

Result<std::string> WebhooksPart::configureWebhook(const std::string& flow, std::int64_t version,
                                                   bool enable, bool reissue) {
  std::lock_guard lock(core.mu);
  if (core.closed) return fail(ErrConflict);
  // Read and sealed before the transaction: nothing changes them while mu is held, and a master
  // key made for the seal records its vault in a commit of its own, before the vault write.
  if (!TRY(webhookPublished(flow, version))) return fail(ErrConflict);
  bool keyed = false;
  {
    Stmt st = TRY(core.db.prepare("SELECT version FROM webhook_keys WHERE flow = ?", flow));
    keyed = TRY(st.step()) && st.int64(0) == version;
  }
  std::string token;
  Bytes sealed;
  if (enable && (reissue || !keyed)) {
    token = Token();
    sealed = TRY(sealToken(flow, version, token));
  }
  Tx tx = TRY(core.db.begin());
  if (!token.empty()) {
    const Digest digest = sha256(token);
    TRY(core.db.run(
        "INSERT INTO webhook_keys (flow, version, digest) VALUES (?, ?, ?) "
        "ON CONFLICT(flow) DO UPDATE SET version = excluded.version, digest = excluded.digest",
        flow, version, digestBlob(digest)));
    TRY(core.db.run("DELETE FROM webhook_secrets WHERE flow = ?", flow));
    TRY(core.db.run("INSERT INTO webhook_secrets (flow, sealed) VALUES (?, ?)", flow, sealed));
  }
  if (enable) {
    TRY(core.db.run("DELETE FROM webhook_pauses WHERE flow = ?", flow));
  } else if (keyed) {
    TRY(core.db.run("INSERT OR IGNORE INTO webhook_pauses (flow) VALUES (?)", flow));
  }
  TRY_STATUS(tx.commit());
  core.bump();
  return token;
}

Result<std::string> WebhooksPart::WebhookToken(const std::string& flow, std::int64_t version) {
  std::lock_guard lock(core.mu);
  if (core.closed) return fail(ErrConflict);
  Bytes sealed, digest;
  bool hasSecret = false;
  {
    Stmt st = TRY(core.db.prepare(
        "SELECT k.digest, s.flow IS NOT NULL, s.sealed FROM webhook_keys k "
        "JOIN workflows w ON w.id = k.flow AND w.published = k.version "
        "LEFT JOIN webhook_secrets s ON s.flow = k.flow "
        "WHERE k.flow = ? AND k.version = ?",
        flow, version));
    if (!TRY(st.step())) return fail(ErrConflict);
    digest = st.bytes(0);
    hasSecret = st.int64(1) != 0;
    sealed = st.bytes(2);
  }
  if (!hasSecret) return std::string();  // only the digest was kept
  return openToken(flow, version, sealed, digest);
}

Result<local::Run> WebhooksPart::FireWebhook(const std::string& flow, const std::string& token,
                                             std::string_view body,
                                             const std::string& deliveryKey) {
  std::lock_guard lock(core.mu);
  if (core.closed) return fail(ErrConflict);
  Tx tx = TRY(core.db.begin());
  TRY_STATUS(core.db.exec(kWebhookTables));

  std::int64_t version = 0;
  Bytes stored;
  {
    Stmt st = TRY(core.db.prepare(
        "SELECT version, digest FROM webhook_keys k WHERE flow = ? "
        "AND NOT EXISTS (SELECT 1 FROM webhook_pauses p WHERE p.flow = k.flow)",
        flow));
    if (!TRY(st.step())) return fail(ErrWebhookAuth);
    version = st.int64(0);
    stored = st.bytes(1);
  }
  if (!digestMatches(bytesView(stored), sha256(token))) return fail(ErrWebhookAuth);
  if (!TRY(webhookPublished(flow, version))) return fail(ErrWebhookAuth);

  const WebhookBody input = TRY(readWebhookBody(body));
  Digest payload{};
  if (!deliveryKey.empty()) {
    payload = sha256(input.canonical);
    Stmt st = TRY(core.db.prepare(
        "SELECT d.payload_digest, d.run, r.body FROM webhook_deliveries d "
        "LEFT JOIN runs r ON r.id = d.run WHERE d.flow = ? AND d.delivery_key = ?",
        flow, deliveryKey));
    if (TRY(st.step())) {
      if (!digestMatches(bytesView(st.bytes(0)), payload))
        return fail(ErrConflict.detail("同一事件编号已用于不同的请求内容"));
      // The earlier run as it is stored now; a body that no longer decodes still answers
      // with the run's ID, which is all the caller is told.
      local::Run earlier;
      if (!json::decode(st.text(2), earlier)) earlier = local::Run{};
      earlier.id = st.text(1);
      return earlier;
    }
  }

  local::Run r = TRY(runs.startLocked(tx, flow, version, input.input, kSourceWebhook, false));
  if (!deliveryKey.empty()) {
    TRY(core.db.run(
        "INSERT INTO webhook_deliveries (flow, delivery_key, payload_digest, run) "
        "VALUES (?, ?, ?, ?)",
        flow, deliveryKey, digestBlob(payload), r.id));
  }
  TRY_STATUS(tx.commit());
  runs.dispatchLocked(r);
  return r;
}

Result<Bytes> WebhooksPart::sealToken(const std::string& flow, std::int64_t version,
                                      const std::string& token) {
  Bytes key = TRY(keys_.loadMasterKey(true, true));
  Wiped wipeKey(key);
  return sealWebhookSecret(key, flow, version, token);
}

Result<std::string> WebhooksPart::openToken(const std::string& flow, std::int64_t version,
                                            const Bytes& sealed, const Bytes& digest) {
  Bytes key = TRY(keys_.loadMasterKey(false, true));
  Wiped wipeKey(key);
  auto opened = openWebhookSecret(key, flow, version, sealed, digest);
  // Shown to the user as the plain integrity message.
  if (!opened) return fail(std::string(kWebhookIntegrity));
  return opened;
}

Result<Bytes> sealWebhookSecret(const Bytes& key, std::string_view flow, std::int64_t version,
                                std::string_view token) {
  auto cipher = TRY(credentialCipher(key));
  return cipher.seal(token, webhookContext(flow, version));
}

Result<std::string> openWebhookSecret(const Bytes& key, std::string_view flow,
                                      std::int64_t version, const Bytes& sealed,
                                      const Bytes& digest) {
  auto cipher = credentialCipher(key);
  if (!cipher) return fail(ErrVaultUnavailable.detail(kWebhookIntegrity));
  auto token = cipher->open(sealed, webhookContext(flow, version));
  if (!token || !digestMatches(bytesView(digest), sha256(*token))) {
    if (token) wipe(*token);
    return fail(ErrVaultUnavailable.detail(kWebhookIntegrity));
  }
  return std::move(*token);
}

// ---- the store's facade ----

Result<std::string> Store::IssueWebhook(const std::string& flow, std::int64_t version) {
  return webhooks.IssueWebhook(flow, version);
}
Result<std::string> Store::SetWebhookEnabled(const std::string& flow, std::int64_t version,
                                             bool enabled) {
  return webhooks.SetWebhookEnabled(flow, version, enabled);
}
Result<std::string> Store::WebhookToken(const std::string& flow, std::int64_t version) {
  return webhooks.WebhookToken(flow, version);
}
Result<local::Run> Store::FireWebhook(const std::string& flow, const std::string& token,
                                      std::string_view body, const std::string& deliveryKey) {
  return webhooks.FireWebhook(flow, token, body, deliveryKey);
}

}  // namespace tw::local
