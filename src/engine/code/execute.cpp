// Program side of code steps: two worker slots for the whole program, served in order of
// arrival, and one worker kept started ahead of need while a slot is free.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/process.h"
#include "engine/code/code.h"
#include "engine/code/compile_cache.h"
#include "engine/code/runner.h"
#include "engine/code/wire.h"
#include "engine/code/worker.h"

namespace tw::engine {

namespace {

constexpr int kSlots = 2;
constexpr auto kSpareIdle = std::chrono::minutes(2);
constexpr auto kMemoryCheckEvery = std::chrono::milliseconds(10);

// Nothing of our environment: the heap target of 96 MiB and one processor thread for the code.
const std::vector<std::string> kWorkerEnv = {
    "JSC_gcMaxHeapSize=100663296",
    "JSC_useConcurrentGC=false",
    "JSC_useConcurrentJIT=false",
    "JSC_numberOfGCMarkers=1",
};

struct Pool {
  std::mutex mu;
  std::condition_variable_any cv;
  int busy = 0;
  std::deque<std::uint64_t> queue;
  std::uint64_t nextTicket = 0;
  CodeWorkerSettings settings;

  std::optional<Process> spare;
  std::string spareExe;
  std::chrono::steady_clock::time_point spareSince;
  std::condition_variable_any spareCv;
  std::jthread reaper;

  ~Pool() {
    if (reaper.joinable()) {
      reaper.request_stop();
      reaper.join();
    }
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

Result<Process> spawnWorker(const std::string& exe) {
  SpawnOptions o;
  o.path = exe;
  o.args = {kCodeWorkerSwitch};
  o.env = kWorkerEnv;
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  o.err = Stdio::Null;
  return Process::spawn(o);
}

// Caller holds p.mu. Starts a spare when that keeps the number of workers within the slots.
void topUpSpareLocked(Pool& p, const std::string& exe) {
  if (!p.settings.keepSpare || p.spare || p.busy >= kSlots) return;
  auto w = spawnWorker(exe);
  if (!w) return;  // the next step will start its own worker and report the failure
  p.spare = std::move(*w);
  p.spareExe = exe;
  p.spareSince = std::chrono::steady_clock::now();
  if (!p.reaper.joinable()) {
    p.reaper = std::jthread([&p](std::stop_token stop) {
      std::unique_lock lock(p.mu);
      while (!stop.stop_requested()) {
        if (p.spare && std::chrono::steady_clock::now() - p.spareSince >= kSpareIdle) {
          p.spare.reset();  // kills and reaps it
          continue;
        }
        auto until =
            p.spare ? p.spareSince + kSpareIdle : std::chrono::steady_clock::now() + kSpareIdle;
        p.spareCv.wait_until(lock, stop, until, [] { return false; });
      }
    });
  }
  p.spareCv.notify_all();
}

Status acquireSlot(Pool& p, const Context& ctx) {
  std::unique_lock lock(p.mu);
  std::uint64_t ticket = p.nextTicket++;
  p.queue.push_back(ticket);
  bool got = ctx.wait(p.cv, lock, [&] { return p.busy < kSlots && p.queue.front() == ticket; });
  if (!got) {
    std::erase(p.queue, ticket);
    p.cv.notify_all();
    return fail(ctx.err());
  }
  p.queue.pop_front();
  ++p.busy;
  p.cv.notify_all();
  return ok();
}

void releaseSlot(Pool& p, const std::string& exe) {
  std::lock_guard lock(p.mu);
  --p.busy;
  if (!exe.empty()) topUpSpareLocked(p, exe);
  p.cv.notify_all();
}

Result<Process> takeWorker(Pool& p, const std::string& exe) {
  std::optional<Process> spare;
  {
    std::lock_guard lock(p.mu);
    if (p.spare && p.spareExe == exe && p.spare->alive()) spare = std::move(p.spare);
    p.spare.reset();
  }
  if (spare) return std::move(*spare);
  return spawnWorker(exe);
}

std::string mib(std::size_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

CodeWorkerSettings codeWorkerSettings() {
  std::lock_guard lock(pool().mu);
  return pool().settings;
}

void setCodeWorkerSettings(CodeWorkerSettings settings) {
  auto& p = pool();
  std::lock_guard lock(p.mu);
  p.settings = std::move(settings);
  if (!p.settings.keepSpare) p.spare.reset();
}

void prepareCodeWorker(std::vector<std::string> sources) {
  CodeWorkerSettings settings = codeWorkerSettings();
  std::string exe = settings.executable;
  if (exe.empty()) {
    auto self = selfExecutable();
    if (!self) return;  // a step will report it when it needs a worker
    exe = std::move(*self);
  }
  // The step compiles its source in the program: the context is made ready too, unless every
  // source expected was compiled before. Only memory is asked here; the kept compiles on disk
  // (a whole workspace's, at start-up) are looked up in the background.
  bool known = !sources.empty();
  std::erase_if(sources, [](const std::string& s) { return compileKeptInMemory(s, true); });
  if (!known || !sources.empty()) warmCompilerInBackground(std::move(sources));
  auto& p = pool();
  std::lock_guard lock(p.mu);
  topUpSpareLocked(p, exe);
}

CodeSlotStats codeSlotStats() {
  auto& p = pool();
  std::lock_guard lock(p.mu);
  return {p.busy, int(p.queue.size()), p.spare.has_value()};
}

Result<std::string> executeCode(const Context& ctx, std::string_view source,
                                std::string_view input) {
  auto& p = pool();
  TRY_STATUS(acquireSlot(p, ctx));
  std::string exe;
  struct Release {
    Pool& p;
    std::string& exe;
    ~Release() { releaseSlot(p, exe); }
  } release{p, exe};

  CodeWorkerSettings settings = codeWorkerSettings();
  if (!settings.executable.empty()) {
    exe = settings.executable;
  } else {
    exe = TRY(selfExecutable());
  }

  // Compiled here, on the program's warm context, so that the worker needs no transformer; a
  // source that fails the check is answered as the worker would, without starting one.
  std::string compiled = TRY(compileForRun(source));
  std::string request = wire::encodeRequest(source, input, compiled);
  request += '\n';
  Process worker = TRY(takeWorker(p, exe));
  {
    // The next step finds a worker ready while this one runs, if a slot is left for it.
    std::lock_guard lock(p.mu);
    topUpSpareLocked(p, exe);
  }

  WaitOptions w;
  w.input = request;
  w.closeInput = false;  // its end tells the worker that we are gone
  std::size_t ceiling = settings.memoryCeiling;
  if (ceiling > 0) {
    w.watchEvery = kMemoryCheckEvery;
    w.watch = [ceiling](pid_t pid) -> std::string {
      return residentBytes(pid) > ceiling ? "内存用量超过 " + mib(ceiling) : "";
    };
  }
  auto outcome = TRY(worker.wait(ctx, w));

  if (ctx.done()) return fail(wrap("代码执行已停止：", ctx.err()));
  if (outcome.writeError) return fail(*outcome.writeError);
  if (!outcome.status.success()) return fail("代码执行进程停止：" + outcome.status.describe());
  auto result = TRY(wire::decodeResult(outcome.out));
  if (!result.error.empty()) return fail(result.error);
  if (!result.output.empty() && wire::validJson(result.output)) return result.output;
  return fail("代码未返回有效 JSON");
}

}  // namespace tw::engine
