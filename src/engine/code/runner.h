#pragma once
// Worker-side pieces of a run, split so that the worker can prepare the engine before its
// request arrives and lock itself down between the compile check and the author's code.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/code/js.h"

namespace tw::engine {

struct PreparedRun {
  std::unique_ptr<js::Interpreter> interpreter;
  // compileFunction (unless `compiled` already holds the program's compile of the source), then
  // beforeAuthorCode, then the wrapper.
  Result<std::string> run(std::string_view source, std::string_view input,
                          const std::function<Status()>& beforeAuthorCode,
                          std::string_view compiled = {});
};

// A fresh interpreter in its own engine; the transformer is not loaded for it.
Result<std::unique_ptr<PreparedRun>> prepareRun();
// Compiles for runs, and keeps, the first few of `sources` that have no kept compile, building
// the transform context only for those; without sources it warms the context on sample code.
Status warmUpCompiler(const std::vector<std::string>& sources = {});
// The same on a background thread, unless the context is in use or being warmed already.
void warmCompilerInBackground(std::vector<std::string> sources = {});
// The program lets its warm transform context go after a quiet spell; a worker keeps it.
void keepCompilerWarm();
// Drops the warm context now (the next check builds it again).
void releaseWarmCompiler();

}  // namespace tw::engine
