#include "clients/probe.h"

namespace tw::clients {

// No MCP client is built into this program yet, so nothing is claimed either way.
ProbeResult probeConfig(const std::string&, const std::string&) {
  return ProbeResult::NotChecked;
}

}  // namespace tw::clients
