#pragma once
// The HTTP handler of /mcp: refreshes the workflow tools, then hands the request to the
// protocol layer, counting identified clients' visits.
#include <memory>
#include <string>

#include "agent/agent_store.h"
#include "agent/mcp/protocol.h"
#include "agent/mcp/tools.h"
#include "server/http_server.h"

namespace tw::agent::mcp {

inline constexpr std::string_view kServerName = "tarnwheel2";
inline constexpr std::string_view kServerVersion = "1";
// The connection probe's own client name: its exchanges are never visits.
inline constexpr std::string_view kProbeClient = "tarnwheel-config-check";
// The library's own body limit; the guard's smaller one applies first.
inline constexpr std::uint64_t kBodyLimit = 4 * server::MiB;

using Observer = std::function<void(server::Request& req, const std::string& client)>;

server::Handler mcpHandler(std::shared_ptr<Store> store, Observer observer, ToolWait wait = {});

}  // namespace tw::agent::mcp
