// The compile check and the worker-side run, on top of the JavaScriptCore host.
#include <mutex>

#include "engine/code/code.h"
#include "engine/code/js.h"
#include "engine/code/runner.h"

namespace tw::engine {

namespace {

struct WarmHost {
  std::mutex mu;
  std::unique_ptr<js::TransformHost> host;
};

WarmHost& warmHost() {
  static WarmHost* w = new WarmHost();  // lives until exit; no teardown of the engine
  return *w;
}

}  // namespace

Result<std::string> compileFunction(std::string_view source) {
  auto& w = warmHost();
  std::lock_guard lock(w.mu);
  if (!w.host) w.host = TRY(js::TransformHost::create());
  return w.host->compile(source);
}

Status warmUpCompiler() {
  // A short TypeScript function brings the transformer and the parser to their steady state.
  auto r = compileFunction(
      "type In = { a?: number };\nconst run = (input: In): number => (input.a ?? 0) + 1;\n");
  if (!r) return fail(r.error());
  return ok();
}

Result<std::unique_ptr<PreparedRun>> prepareRun() {
  auto p = std::make_unique<PreparedRun>();
  auto& w = warmHost();
  std::lock_guard lock(w.mu);
  if (!w.host) w.host = TRY(js::TransformHost::create());
  p->interpreter = TRY(js::Interpreter::create(w.host->group()));
  return p;
}

Result<std::string> PreparedRun::run(std::string_view source, std::string_view input,
                                     const std::function<Status()>& beforeAuthorCode) {
  auto transformed = TRY(compileFunction(source));
  if (beforeAuthorCode) TRY_STATUS(beforeAuthorCode());
  return interpreter->run(transformed, input);
}

Result<std::string> runFunction(std::string_view source, std::string_view input) {
  auto prepared = TRY(prepareRun());
  return prepared->run(source, input, nullptr);
}

}  // namespace tw::engine
