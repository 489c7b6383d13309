#pragma once
// Whether a token written into a client's configuration really opens this program's MCP
// endpoint. The check itself belongs to the MCP client side; this is the one seam the workbench
// routes call.
#include <string>

namespace tw::clients {

enum class ProbeResult {
  Verified,    // the endpoint answered as this program and offered the authoring tools
  Failed,      // it did not
  NotChecked,  // no check could be made; never reported as either of the above
};

ProbeResult probeConfig(const std::string& endpoint, const std::string& token);

}  // namespace tw::clients
