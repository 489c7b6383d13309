// Agent access tokens.
#include "local/agent_tokens.h"

#include <chrono>

#include "base/token.h"

namespace tw::local {

namespace {

BlobRef blobOf(const agent::TokenDigest& d) {
  return BlobRef{d.data(), d.size()};
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::string> AgentTokensPart::CreateClientToken(const std::string& client) {
  std::string token = Token();
  const agent::TokenDigest digest = agent::DigestToken(token);
  {
    Tx tx = TRY(core.db.begin());
    TRY(core.db.run("INSERT INTO tokens (digest) VALUES (?)", blobOf(digest)));
    if (!client.empty()) {
      TRY(core.db.run("INSERT INTO token_clients (digest, client) VALUES (?, ?)", blobOf(digest),
                      client));
    }
    TRY_STATUS(tx.commit());
  }  // the connection is released before the cache lock is taken
  std::lock_guard lock(cacheMu);
  if (valid) valid->insert(digest);
  return token;
}

bool AgentTokensPart::HasToken(const std::string& token) {
  if (token.size() != agent::kTokenLength) return false;
  const agent::TokenDigest digest = agent::DigestToken(token);
  std::lock_guard lock(cacheMu);
  if (closed) return false;
  if (!valid) valid = loadedLocked();
  return valid && valid->contains(digest);
}

std::optional<std::set<agent::TokenDigest>> AgentTokensPart::loadedLocked() {
  auto st = core.db.prepare("SELECT digest FROM tokens");
  if (!st) return std::nullopt;
  std::set<agent::TokenDigest> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    Bytes d = st->bytes(0);
    agent::TokenDigest digest{};
    if (d.size() != digest.size()) continue;  // cannot be the digest of any token
    std::copy(d.begin(), d.end(), digest.begin());
    out.insert(digest);
  }
  return out;
}

void AgentTokensPart::close() {
  std::lock_guard lock(cacheMu);
  closed = true;
  valid.reset();
}

std::string AgentTokensPart::ClientForToken(const std::string& token) {
  if (token.size() != agent::kTokenLength) return {};
  const agent::TokenDigest digest = agent::DigestToken(token);
  auto st = core.db.prepare("SELECT client FROM token_clients WHERE digest = ?", blobOf(digest));
  if (!st) return {};
  auto row = st->step();
  if (!row || !*row) return {};
  return st->text(0);
}

void AgentTokensPart::RecordClientVisit(const std::string& client, const std::string& token) {
  if (client.empty() || token.size() != agent::kTokenLength) return;
  const agent::TokenDigest digest = agent::DigestToken(token);
  // The digest comes from `tokens`, so an unknown token writes nothing; a busy client writes at
  // most once per 30 seconds, another token at once.
  (void)core.db.run(
      "INSERT INTO agent_visits (client, digest, seen_at) "
      "SELECT ?1, digest, ?2 FROM tokens WHERE digest = ?3 "
      "ON CONFLICT(client) DO UPDATE SET digest = excluded.digest, seen_at = excluded.seen_at "
      "WHERE agent_visits.digest != excluded.digest OR agent_visits.seen_at < excluded.seen_at - "
      "30",
      client, unixNow(), blobOf(digest));
}

AgentVisit AgentTokensPart::ClientVisit(const std::string& client) {
  auto st = core.db.prepare("SELECT digest, seen_at FROM agent_visits WHERE client = ?", client);
  if (!st) return {};
  auto row = st->step();
  if (!row || !*row) return {};
  Bytes digest = st->bytes(0);
  if (digest.size() != agent::TokenDigest{}.size()) return {};
  AgentVisit v;
  std::copy(digest.begin(), digest.end(), v.digest.begin());
  v.seenAt = st->int64(1);
  if (v.seenAt == 0) return {};
  return v;
}

Status AgentTokensPart::DiscardToken(const std::string& token) {
  const agent::TokenDigest digest = agent::DigestToken(token);
  auto deleted = core.db.run("DELETE FROM tokens WHERE digest = ?", blobOf(digest));
  std::lock_guard lock(cacheMu);
  // After a failed delete the database is read again: the token may or may not be gone.
  if (!deleted || !valid)
    valid.reset();
  else
    valid->erase(digest);
  if (!deleted) return fail(deleted.error());
  return ok();
}

Status AgentTokensPart::Revoke() {
  // The triggers forget the bindings and visits of each token; rows that lost their token some
  // other way go too, so that nothing of the old access remains.
  Status st = [&]() -> Status {
    Tx tx = TRY(core.db.begin());
    TRY_STATUS(
        core.db.exec("DELETE FROM tokens; DELETE FROM token_clients; DELETE FROM agent_visits"));
    return tx.commit();
  }();
  std::lock_guard lock(cacheMu);
  valid.reset();  // read again: a token made meanwhile stays valid
  return st;
}

}  // namespace tw::local
