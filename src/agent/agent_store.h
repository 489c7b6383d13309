#pragma once
// What the agent interface needs of the workspace store. The workspace store implements it;
// tests may stand in for it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "agent/token_digest.h"
#include "base/json.h"
#include "engine/workflow.h"
#include "local/agent_runs.h"
#include "local/catalog.h"
#include "local/credential_spec.h"

namespace tw::local {
class Store;
}

namespace tw::agent {

class Store {
 public:
  virtual ~Store() = default;
  // Every credential slot with its readiness; never a secret.
  virtual Result<std::vector<local::Credential>> Credentials() = 0;
  // Saves the definition as a new draft revision; returns its version.
  virtual Result<std::int64_t> Draft(const engine::Workflow& w) = 0;
  // Declares a slot, or confirms an existing one with the same binding.
  virtual Result<local::Credential> EnsureCredential(const local::CredentialSpec& spec) = 0;
  // One workflow card (summary view) by ID or "#" and its short number.
  virtual Result<json::RawJson> Get(const std::string& ref) = 0;
  // Every live workflow's card (summary view).
  virtual Result<json::RawJson> List() = 0;
  // Any saved revision of a live workflow.
  virtual Result<local::Revision> Revision(const std::string& ref, std::int64_t version) = 0;
  // Whether the workspace master key is in memory (false while no workspace is open).
  virtual bool WorkspaceUnlocked() = 0;
  // Workflow tools: the callable published workflows, a run for one caller, reading it back.
  virtual Result<std::vector<local::WorkflowTool>> WorkflowTools() = 0;
  virtual Result<local::ToolRun> StartWorkflowTool(
      const std::string& flow, std::int64_t version, const TokenDigest& caller,
      const std::map<std::string, json::RawJson>& args) = 0;
  virtual Result<local::ToolRun> WorkflowToolRun(const std::string& runId,
                                                 const TokenDigest& caller) = 0;
  // Returns once the run has no worker any more, or at `deadline`.
  virtual void AwaitRunEnd(const std::string& runId,
                           std::chrono::steady_clock::time_point deadline) = 0;
};

// The open workspace store behind the interface; `current` gives it for each call (a request
// keeps the store it started with).
std::shared_ptr<Store> WorkspaceStore(std::function<std::shared_ptr<local::Store>()> current);

}  // namespace tw::agent
