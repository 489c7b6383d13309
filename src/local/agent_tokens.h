#pragma once
// The agent-tokens part of the store: agent access tokens, the clients they were made for and
// client visits (agent_tokens.cpp). Tokens are kept only as digests (agent/token_digest.h).
// Every operation is one statement or one short transaction and takes no store lock: the
// database serialises them.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/token_digest.h"
#include "base/error.h"
#include "local/core.h"

namespace tw::local {

// A client's last visit: the digest of the token it used and when (Unix seconds). Both zero
// when there is no record or it cannot be read.
struct AgentVisit {
  agent::TokenDigest digest{};
  std::int64_t seenAt = 0;
  bool empty() const { return seenAt == 0; }
};

class AgentTokensPart {
 public:
  explicit AgentTokensPart(StoreCore& core) : core(core) {}

  // A new token bound to `client` (which may be empty); nothing is stored on failure.
  Result<std::string> CreateClientToken(const std::string& client);
  Result<std::string> CreateToken() { return CreateClientToken(""); }
  // Whether `token` is a valid agent access token. A token that is not 64 characters long is
  // refused without a database read.
  bool HasToken(const std::string& token);
  // The client a token was made for; "" when none or on any error.
  std::string ClientForToken(const std::string& token);
  // Remembers that `client` used `token` now: at most once per 30 seconds for the same token,
  // at once for another token; nothing for an unknown token. Errors are ignored.
  void RecordClientVisit(const std::string& client, const std::string& token);
  AgentVisit ClientVisit(const std::string& client);
  // Deletes one token, with its client binding and visits.
  Status DiscardToken(const std::string& token);
  // Deletes every token, client binding and visit.
  Status Revoke();
  // The store is closing: no token is valid any more.
  void close();

 private:
  // The guard checks a token on every agent request, so the valid digests are kept in memory,
  // read once from the database and changed together with it (only this part writes `tokens`).
  // nullopt until first read, or after a failed read.
  std::optional<std::set<agent::TokenDigest>> loadedLocked();
  StoreCore& core;
  std::mutex cacheMu;  // guards valid and closed; taken after any Stmt or Tx is released
  std::optional<std::set<agent::TokenDigest>> valid;
  bool closed = false;
};

}  // namespace tw::local
