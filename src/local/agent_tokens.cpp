// Agent access tokens.
#include "local/agent_tokens.h"

namespace tw::local {

// Tokens cannot be created yet, so none is valid.
bool AgentTokensPart::HasToken(const std::string& token) {
  (void)core;
  (void)token;
  return false;
}

}  // namespace tw::local
