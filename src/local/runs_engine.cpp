// The run loop's seam to the engine's step dispatcher.
#include "local/runs.h"

namespace tw::local {

bool stepWritesFile(const engine::Node& node) {
  return node.kind == engine::kKindWriteJSON || node.kind == engine::kKindWriteMarkdown;
}

// PENDING: the engine's dispatcher is not in this build yet; every step it would run fails, so
// a run stops at its first such step and can be resumed once the dispatcher exists.
StepEngine engineSteps() {
  StepEngine e;
  e.execute = [](const Context&, const std::string&, const json::RawJson&,
                 const engine::Node& node) -> Result<StepDone> {
    return fail("未知节点类型 " + json::quote(node.kind));
  };
  e.fileContents = [](const engine::Node&, const json::RawJson&) -> Result<std::string> {
    return fail("此节点无法保存文件");
  };
  e.fileMatches = [](const engine::Node&, const std::string&, const json::RawJson&) {
    return false;
  };
  return e;
}

}  // namespace tw::local
