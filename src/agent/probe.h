#pragma once
// The connection probe: connects to this program's own /mcp the way an agent client would, with
// a token taken from a client's configuration, and tells whether that configuration works.
#include <string>
#include <string_view>

#include "base/context.h"

namespace tw::agent {

// True when `endpoint` ("http://127.0.0.1:<port>/mcp") is this program's MCP server and offers
// the authoring tools to `token`. Every failure is false; nothing on the server changes, and
// the exchange is never counted as a client's visit.
bool Probe(const Context& ctx, std::string_view endpoint, std::string_view token);

// The port of a canonical probe endpoint, or 0 when the text is not one.
int probeEndpointPort(std::string_view endpoint);

}  // namespace tw::agent
