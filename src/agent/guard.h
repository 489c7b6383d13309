#pragma once
// The agent token guard in front of /mcp and /agent/.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_server.h"

namespace tw::agent {

inline constexpr std::string_view kNeedToken = "需要有效的 Agent 连接密钥";
// Every agent request body is read through this limit.
inline constexpr std::uint64_t kGuardBodyLimit = 2 * server::MiB;

// Whether a bearer token may use the agent interface (the store's agent tokens).
using TokenCheck = std::function<bool(const std::string& token)>;

// The token of an Authorization header "Bearer <token>": the scheme word in any letter case,
// split at the first space, leading spaces of the rest dropped. nullopt without a space or
// with another scheme.
std::optional<std::string> bearerToken(std::string_view authorization);

// The guard: 401 {"error": kNeedToken} unless `hasToken` accepts the bearer token; then,
// unless the request is the setup guide's configuration check (X-Tarnwheel-Config-Check: 1),
// `seen` is set; the body is limited to kGuardBodyLimit and the request goes to `next`.
server::Handler guard(TokenCheck hasToken, std::atomic<bool>& seen, server::Handler next);

}  // namespace tw::agent
