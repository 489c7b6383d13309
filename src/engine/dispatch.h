#pragma once
// The step dispatcher: runs one step that needs nothing from the store and names the step after it.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/workflow.h"

namespace tw::engine {

struct StepResult {
  json::RawJson output;
  std::string next;  // empty when the run ends
};

// Runs `node` on `input` with the workspace's files folder `folder`. An empty input counts as
// null. Where a kind passes its input on, the output is the very same text. Kinds the store runs
// itself (credentials, mail, form fill) are refused.
Result<StepResult> Execute(const Context& ctx, const std::string& folder,
                           const json::RawJson& input, const Node& node);

// True for the kinds that write a file (write_json, write_markdown).
bool WritesFile(const Node& node);

// The bytes the step writes for `output` ("此节点无法保存文件" for other kinds).
Result<std::string> FileContents(const Node& node, const json::RawJson& output);

// True when the step's file already holds what the step would write for `output`: the same JSON
// apart from insignificant white space, or the same Markdown bytes. Any failure counts as false.
bool MatchesWrittenFile(const Node& node, const std::string& folder, const json::RawJson& output);

}  // namespace tw::engine
