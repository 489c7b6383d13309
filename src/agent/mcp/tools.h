#pragma once
// The tools of the MCP endpoint: the authoring tools (the MCP face of the REST API) and one
// workflow tool per callable published workflow, kept in a registry refreshed per request.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_store.h"
#include "agent/mcp/protocol.h"

namespace tw::agent::mcp {

// "wf_" + the ID's first 32 bytes + "_" + 10 hex digits of the ID's SHA-256 + "_v" + version.
std::string toolName(const local::WorkflowTool& t);
// The JSON Schema of a workflow tool's arguments, from the declared run inputs.
json::RawJson inputSchema(const std::vector<engine::RunField>& inputs);
// The instructions sent to agents.
const std::string& Instructions();

// How long a workflow tool call waits for its run, and how often it looks.
struct ToolWait {
  std::chrono::milliseconds tick{60};
  std::chrono::milliseconds budget{700};
};

class ToolRegistry {
 public:
  explicit ToolRegistry(std::shared_ptr<Store> store, ToolWait wait = {});
  // The tools for one request: the authoring tools, then the workflow tools of the store now.
  Result<ToolSet> refresh();

 private:
  struct Entry {
    std::string displayName;
    std::string shortId;
    std::shared_ptr<const PreparedTool> tool;
  };
  std::shared_ptr<const PreparedTool> workflowTool(const local::WorkflowTool& t,
                                                   const std::string& name);
  std::shared_ptr<Store> store_;
  ToolWait wait_;
  std::vector<std::shared_ptr<const PreparedTool>> authoring_;
  std::mutex mu_;  // serialises refreshes
  std::map<std::string, Entry> registry_;
};

}  // namespace tw::agent::mcp
