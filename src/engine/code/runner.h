#pragma once
// Worker-side pieces of a run, split so that the worker can prepare the engine before its
// request arrives and lock itself down between the compile check and the author's code.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/code/js.h"

namespace tw::engine {

struct PreparedRun {
  std::unique_ptr<js::Interpreter> interpreter;
  // compileFunction, then beforeAuthorCode, then the wrapper.
  Result<std::string> run(std::string_view source, std::string_view input,
                          const std::function<Status()>& beforeAuthorCode);
};

// A fresh interpreter sharing the transform host's engine.
Result<std::unique_ptr<PreparedRun>> prepareRun();
Status warmUpCompiler();
// The program lets its warm transform context go after a quiet spell; a worker keeps it.
void keepCompilerWarm();
// Drops the warm context now (the next check builds it again).
void releaseWarmCompiler();

}  // namespace tw::engine
