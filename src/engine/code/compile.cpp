// The compile check and the worker-side run, on top of the JavaScriptCore host.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/code/code.h"
#include "engine/code/compile_cache.h"
#include "engine/code/js.h"
#include "engine/code/runner.h"

namespace tw::engine {

namespace {

// The warm context costs the program tens of MiB, so it is let go after a quiet spell and built
// again on the next check. Workers keep theirs: they live for one request.
constexpr auto kWarmIdle = std::chrono::minutes(2);
constexpr std::size_t kCompileAhead = 16;

struct WarmHost {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_ptr<js::TransformHost> host;
  std::chrono::steady_clock::time_point lastUse;
  bool releaseWhenIdle = true;
  std::atomic<int> waiting = 0;  // checks waiting for mu
  std::jthread idle;
};

WarmHost& warmHost() {
  static WarmHost* w = new WarmHost();  // lives until exit; no teardown of the engine
  return *w;
}

// Caller holds w.mu.
Status ensureHostLocked(WarmHost& w) {
  w.lastUse = std::chrono::steady_clock::now();
  if (!w.host) w.host = TRY(js::TransformHost::create());
  if (w.releaseWhenIdle && !w.idle.joinable()) {
    w.idle = std::jthread([&w](std::stop_token stop) {
      std::unique_lock lock(w.mu);
      while (!stop.stop_requested()) {
        if (w.host && std::chrono::steady_clock::now() - w.lastUse >= kWarmIdle) w.host.reset();
        w.cv.wait_until(lock, stop, w.lastUse + kWarmIdle, [] { return false; });
      }
    });
  }
  return ok();
}

}  // namespace

void keepCompilerWarm() {
  auto& w = warmHost();
  std::lock_guard lock(w.mu);
  w.releaseWhenIdle = false;
}

void releaseWarmCompiler() {
  auto& w = warmHost();
  std::lock_guard lock(w.mu);
  w.host.reset();
}

namespace {
// Takes mu for a real check, counted while it waits so that warming steps aside.
std::unique_lock<std::mutex> lockForCheck(WarmHost& w) {
  ++w.waiting;
  std::unique_lock lock(w.mu);
  --w.waiting;
  return lock;
}

// A kept compile is taken without the transform context: a check never waits for the context to
// be built or for another check when its source was compiled before.
Result<std::string> compileWith(std::string_view source, bool limitCalls) {
  if (auto kept = cachedCompile(source, limitCalls)) return std::move(*kept);
  auto& w = warmHost();
  auto lock = lockForCheck(w);
  // The warm-up may have compiled it while this check waited.
  if (auto kept = cachedCompile(source, limitCalls)) return std::move(*kept);
  TRY_STATUS(ensureHostLocked(w));
  auto compiled = TRY(w.host->compile(source, limitCalls));
  // Keeping it writes a file: other checks need not wait for that.
  lock.unlock();
  keepCompile(source, limitCalls, compiled);
  return compiled;
}

}  // namespace

Result<std::string> compileFunction(std::string_view source) {
  return compileWith(source, false);
}

Result<std::string> compileForRun(std::string_view source) {
  return compileWith(source, true);
}

void warmCompilerInBackground(std::vector<std::string> sources) {
  static std::atomic<bool> warming = false;
  {
    auto& w = warmHost();
    std::unique_lock lock(w.mu, std::try_to_lock);
    if (!lock.owns_lock()) return;  // in use right now: built, or being built
    if (w.host && sources.empty()) {
      w.lastUse = std::chrono::steady_clock::now();
      return;
    }
  }
  if (warming.exchange(true)) return;
  // Detached: the warm context lives until exit anyway, and nothing waits for it.
  std::thread([sources = std::move(sources)] {
    (void)warmUpCompiler(sources);
    warming = false;
  }).detach();
}

Status warmUpCompiler(const std::vector<std::string>& sources) {
  // Without sources to compile ahead: code that touches most of the transformer and the parser,
  // run a few times so that their hot paths are compiled before a request needs them.
  static constexpr const char* kSample =
      R"TS(type Item = { name: string; stock: number; tags?: string[] };
interface Out<T> { match: boolean; items: T[]; total: number }
enum Kind { A = 1, B }
const limit: number = 5, label = `n=${limit}`;
class Box<T> {
  private items: T[] = [];
  constructor(readonly name: string) {}
  add(item: T): this { this.items.push(item); return this; }
  get size(): number { return this.items.length; }
}
function pick<T extends Item>(xs: readonly T[], f: (x: T) => boolean = () => true): T[] {
  const out: T[] = [];
  for (const x of xs) if (f(x) && x.stock < limit) out.push({ ...x });
  return out;
}
const run = (input: { items: Item[]; k?: Kind }): Out<Item> => {
  const { items = [] } = input ?? {};
  const kept = pick(items, (i) => /^[a-z]+$/i.test(i.name) && !!i.tags?.length);
  let total = 0;
  for (let i = 0; i < kept.length; i++) total += kept[i].stock * (input.k ?? Kind.A);
  const box = new Box<Item>("b").add(kept[0] as Item);
  return { match: box.size > 0 && label !== "", items: kept, total };
};
)TS";
  auto& w = warmHost();
  if (!sources.empty()) {
    // The context is built only when some source has no kept compile. A few compiled ahead are
    // what soon needs; a workspace full of new code (after an upgrade) is not all compiled at
    // once.
    std::size_t ahead = 0;
    for (const auto& source : sources) {
      // A real check that is waiting goes first: warming only shortens checks still to come.
      if (w.waiting > 0) return ok();
      if (cachedCompile(source, true)) continue;
      if (++ahead > kCompileAhead) break;
      std::optional<std::string> compiled;
      {
        std::lock_guard lock(w.mu);
        TRY_STATUS(ensureHostLocked(w));
        // A source that fails the check is reported by its step; there is nothing to keep.
        if (auto r = w.host->compile(source, true)) compiled = std::move(*r);
      }
      if (compiled) keepCompile(source, true, *compiled);
    }
    return ok();
  }
  for (int i = 0; i < 2; ++i) {
    if (w.waiting > 0) return ok();
    std::lock_guard lock(w.mu);
    TRY_STATUS(ensureHostLocked(w));
    auto r = w.host->compile(kSample, true);
    if (!r) return fail(r.error());
  }
  return ok();
}

Result<std::unique_ptr<PreparedRun>> prepareRun() {
  auto p = std::make_unique<PreparedRun>();
  p->interpreter = TRY(js::Interpreter::create(nullptr));
  return p;
}

Result<std::string> PreparedRun::run(std::string_view source, std::string_view input,
                                     const std::function<Status()>& beforeAuthorCode,
                                     std::string_view compiled) {
  std::string transformed;
  if (!compiled.empty())
    transformed = std::string(compiled);
  else
    transformed = TRY(compileForRun(source));
  if (beforeAuthorCode) TRY_STATUS(beforeAuthorCode());
  return interpreter->run(transformed, input);
}

Result<std::string> runFunction(std::string_view source, std::string_view input) {
  auto prepared = TRY(prepareRun());
  return prepared->run(source, input, nullptr);
}

}  // namespace tw::engine
