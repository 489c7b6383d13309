// The run loop's seam to the engine's step dispatcher.
#include "engine/dispatch.h"
#include "local/runs.h"

namespace tw::local {

bool stepWritesFile(const engine::Node& node) {
  return engine::WritesFile(node);
}

StepEngine engineSteps() {
  StepEngine e;
  e.execute = [](const Context& ctx, const std::string& folder, const json::RawJson& input,
                 const engine::Node& node) -> Result<StepDone> {
    engine::StepResult r = TRY(engine::Execute(ctx, folder, input, node));
    return StepDone{std::move(r.output), std::move(r.next)};
  };
  e.fileContents = engine::FileContents;
  e.fileMatches = engine::MatchesWrittenFile;
  return e;
}

}  // namespace tw::local
