#pragma once
// The agent-tokens part of the store: agent access tokens, the clients they were made for and
// client visits (agent_tokens.cpp).
#include <string>

#include "local/core.h"

namespace tw::local {

class AgentTokensPart {
 public:
  explicit AgentTokensPart(StoreCore& core) : core(core) {}

  // Whether `token` is a valid agent access token. Tokens cannot be created yet, so none is
  // valid: the answer is always false.
  bool HasToken(const std::string& token);

 private:
  StoreCore& core;
};

}  // namespace tw::local
