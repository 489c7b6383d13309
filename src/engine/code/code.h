#pragma once
// Code steps: a small run(input) function in JavaScript or TypeScript, checked in the program
// and run in a separate worker process (the program itself started with the worker switch).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tw::engine {

// The compile check: strips TypeScript and makes sure the source defines a synchronous
// run(input) without modules. Returns the transformed source, or why it is not usable.
// Reuses one warm transform context for the whole program.
Result<std::string> compileFunction(std::string_view source);
// The same check giving the code as a worker runs it (counting its own nested calls).
Result<std::string> compileForRun(std::string_view source);

// Runs a code step in a worker process: waits for one of the two program-wide worker slots in
// order of arrival, kills the worker when ctx ends. `input` is raw JSON; so is the result.
Result<std::string> executeCode(const Context& ctx, std::string_view source,
                                std::string_view input);

// Worker side: compiles and runs the source on the raw JSON input in a fresh interpreter and
// returns the JSON text that run produced.
Result<std::string> runFunction(std::string_view source, std::string_view input);

struct CodeWorkerSettings {
  std::string executable;                  // empty: the running program's own executable
  std::size_t memoryCeiling = 512u << 20;  // resident memory at which a worker is killed
  bool keepSpare = true;                   // keep one worker started ahead of need
};
CodeWorkerSettings codeWorkerSettings();
// Starts a spare worker now (when spares are kept and a slot is free), so that a code step that
// comes soon does not wait for the worker's start-up, and compiles `sources`, the code of the
// steps expected, where no compile of them is kept. Without sources the transform context is
// warmed on sample code.
void prepareCodeWorker(std::vector<std::string> sources = {});
void setCodeWorkerSettings(CodeWorkerSettings settings);

// What the worker slots are doing right now (for tests and diagnostics).
struct CodeSlotStats {
  int busy = 0;
  int waiting = 0;
  bool spare = false;
};
CodeSlotStats codeSlotStats();

}  // namespace tw::engine
