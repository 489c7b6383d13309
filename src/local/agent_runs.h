#pragma once
// The agent-runs part of the store: which published workflows agents may call as tools, starting
// such a run for one caller and reading it back for that caller only (agent_runs.cpp).
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/token_digest.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/workflow.h"
#include "local/core.h"

namespace tw::local {

class RunsPart;

// One published workflow that runs without a person at the computer.
struct WorkflowTool {
  std::string ShortID;  // "#" and the short number
  std::string ID;
  std::int64_t Version = 0;
  std::string Name;  // display name, else the definition's name
  std::string Description;
  std::vector<engine::RunField> Inputs;
};

// What a workflow tool call and get_workflow_run answer.
struct ToolRun {
  std::string runId;
  std::string status;
  json::RawJson output;  // only when succeeded
  std::vector<std::string> files;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(ToolRun, (), (runId, status, output, files, error))
TW_JSON_OMITEMPTY(ToolRun, output, files, error)

// The message logged when a published revision cannot be read for the tool list.
inline constexpr std::string_view kSkippedToolLog = "跳过无法读取的已发布工作流 ";

class AgentRunsPart {
 public:
  AgentRunsPart(StoreCore& core, RunsPart& runs) : core(core), runs(runs) {}

  // Callable published workflows, by ID. A revision that cannot be decoded is left out and
  // logged once; the others are still offered.
  Result<std::vector<WorkflowTool>> WorkflowTools();
  // Starts a run of exactly this published version for `caller` (ErrConflict when the workflow
  // is no longer callable at that version).
  Result<ToolRun> StartWorkflowTool(const std::string& flow, std::int64_t version,
                                    const agent::TokenDigest& caller,
                                    const std::map<std::string, json::RawJson>& args);
  // The run, when `caller` started it through a tool and its workflow is live; else ErrNotFound.
  Result<ToolRun> WorkflowToolRun(const std::string& runId, const agent::TokenDigest& caller);
  // Waits until the run has no worker any more or `deadline` passes; holds no lock while waiting.
  void AwaitRunEnd(const std::string& runId, std::chrono::steady_clock::time_point deadline);

 private:
  struct Decoded {
    bool callable = false;
    std::string name;
    std::string description;
    std::vector<engine::RunField> inputs;
  };
  StoreCore& core;
  RunsPart& runs;
  // Revisions never change, so what a published revision offers is decoded once.
  std::mutex cacheMu;
  std::map<std::pair<std::string, std::int64_t>, Decoded> decoded;
  std::set<std::pair<std::string, std::int64_t>> skipped;  // logged once
};

// The ToolRun of a run: output and files only when it succeeded.
struct Run;
ToolRun toolRunOf(const Run& r);

// Whether a first step needs the user at the computer.
bool interactiveFirstStep(std::string_view kind);

}  // namespace tw::local
