// Code step figures: compile check in the program, one step end to end through a worker
// (with and without a worker started ahead of need), the same function under `node -e`, and
// the peak memory of a hostile step against the ceiling.
//   bench_code_step [tarnwheel2] [node]   (defaults: $TW_BINARY, tarnwheel2 beside this program,
//                                           node from PATH)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/worker_children.h"
#include "base/process.h"
#include "engine/code/code.h"
#include "engine/code/compile_cache.h"
#include "engine/code/js.h"
#include "engine/code/runner.h"
#include "engine/code/wire.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tw::engine::CodeWorkerSettings;

namespace {

const char* kTs30 = R"TS(type Item = { name: string; stock: number; price?: number };
type Out = { match: boolean; items: Item[]; total: number; names: string[] };

function clamp(n: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, n));
}

function score(item: Item): number {
  const base = item.stock < 5 ? 10 : 1;
  return clamp(base * (item.price ?? 1), 0, 1000);
}

function run(input: { items: Item[]; limit?: number }): Out {
  const limit: number = input.limit ?? 5;
  const kept: Item[] = [];
  let total = 0;
  for (const item of input.items) {
    if (item.stock < limit) {
      kept.push({ ...item });
      total += score(item);
    }
  }
  kept.sort((a: Item, b: Item) => a.stock - b.stock || a.name.localeCompare(b.name));
  const names = kept.map((i) => i.name);
  return {
    match: kept.length > 0,
    items: kept,
    total,
    names,
  };
}
)TS";

const char* kJs =
    "function run(input) { return { match: input.items.some((i) => i.stock < 5), "
    "items: input.items.filter((i) => i.stock < 5) }; }";
const char* kTsStep =
    "type Item = { name: string; stock: number };\n"
    "function run(input: { items: Item[] }): { match: boolean; items: Item[] } {\n"
    "  const items = input.items.filter((i) => i.stock < 5);\n"
    "  return { match: items.length > 0, items };\n}\n";
const char* kInput = R"({"items":[{"name":"a","stock":3},{"name":"b","stock":9}]})";

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Stats {
  double p50, p90, min;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], v.front()};
}
void print(const char* what, const Stats& s, size_t n) {
  std::printf("%-52s p50 %7.2f ms   p90 %7.2f ms   min %7.2f ms   (n=%zu)\n", what, s.p50, s.p90,
              s.min, n);
}

// Each step's code is new to the program (as in a run of several code steps), so that each one
// is compiled, not taken from the kept compiles.
std::vector<double> steps(int n, std::chrono::milliseconds pause) {
  static int serial = 0;
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    std::string source = std::string(kTsStep) + "// step " + std::to_string(serial++) + "\n";
    std::this_thread::sleep_for(pause);
    auto t = Clock::now();
    auto r = tw::engine::executeCode(tw::Context::background(), source, kInput);
    out.push_back(ms(Clock::now() - t));
    if (!r) {
      std::fprintf(stderr, "step failed: %s\n", r.error().message().c_str());
      std::exit(1);
    }
  }
  return out;
}


double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Run in a child started with the worker's environment: the CPU of each part of a worker's
// preparation, in the order the worker does them, then one request.
int probePreparation(bool warm) {
  double t0 = cpuMs();
  tw::engine::js::configureEngine();
  JSGlobalContextRef c = JSGlobalContextCreate(nullptr);
  JSGlobalContextRelease(c);
  double t1 = cpuMs();
  { auto host = tw::engine::js::TransformHost::create(); if (!host) return 1; }
  double t2 = cpuMs();
  tw::engine::keepCompilerWarm();
  if (warm && !tw::engine::warmUpCompiler()) return 1;
  double t3 = cpuMs();
  auto prepared = tw::engine::prepareRun();
  if (!prepared) return 1;
  double t4 = cpuMs();
  auto r = (*prepared)->run(kTsStep, kInput, nullptr);
  if (!r) return 1;
  double t5 = cpuMs();
  std::printf("%.2f %.2f %.2f %.2f %.2f %.2f\n", t0, t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && std::string(argv[1]) == "--probe-eval") {
    FILE* f = std::fopen(argv[2], "rb");
    std::string text;
    char buf[65536];
    for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    tw::engine::js::configureEngine();
    JSGlobalContextRef c = JSGlobalContextCreate(nullptr);
    double t0 = cpuMs();
    auto r = tw::engine::js::evaluate(c, text, "probe.js");
    double t1 = cpuMs();
    std::printf("%s %.2f %s\n", argv[2], t1 - t0, r ? "" : r.error().message().c_str());
    return 0;
  }
  // --first-step <worker> <pause ms> <cache folder>: a fresh program's start-up hook with the
  // published step's code, then that step after the pause.
  if (argc == 5 && std::string(argv[1]) == "--first-step") {
    CodeWorkerSettings s;
    s.executable = argv[2];
    tw::engine::setCodeWorkerSettings(s);
    tw::engine::setCompileCacheFolder(argv[4]);
    tw::engine::prepareCodeWorker({kTsStep});  // what start-up does when a published step has code
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    auto t = Clock::now();
    auto r = tw::engine::executeCode(tw::Context::background(), kTsStep, kInput);
    if (!r) return 1;
    std::printf("%.3f\n", ms(Clock::now() - t));
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (argc >= 2 && std::string(argv[1]) == "--probe-preparation")
    return probePreparation(argc == 2);
  std::string binary;
  if (argc > 1)
    binary = argv[1];
  else if (const char* env = std::getenv("TW_BINARY"))
    binary = env;
  else if (auto self = tw::selfExecutable())
    binary = self->substr(0, self->rfind('/')) + "/tarnwheel2";
  std::string node = argc > 2 ? argv[2] : "";
  if (node.empty()) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
      if (access((dir + "/node").c_str(), X_OK) == 0) {
        node = dir + "/node";
        break;
      }
  }
  std::printf("worker %s, node %s\n", binary.c_str(), node.empty() ? "(not found)" : node.c_str());

  // Compile check in the program: the first call builds the warm context. Each check is of a
  // source not seen before, as a kept compile would be taken without one.
  int fresh = 0;
  auto unseen = [&fresh] { return std::string(kTs30) + "// " + std::to_string(fresh++) + "\n"; };
  size_t rssBefore = tw::residentBytes(getpid());
  auto t0 = Clock::now();
  if (!tw::engine::compileFunction(unseen())) return 1;
  std::printf("%-52s %7.2f ms\n", "compile check, first call (builds warm context)",
              ms(Clock::now() - t0));
  std::vector<double> compile;
  for (int i = 0; i < 300; ++i) {
    std::string source = unseen();
    auto t = Clock::now();
    auto r = tw::engine::compileFunction(source);
    compile.push_back(ms(Clock::now() - t));
    if (!r) return 1;
  }
  print("compile check, 30-line TypeScript function", stats(compile), compile.size());
  std::printf("%-52s %7.1f MiB\n", "program RSS added by the warm transform context",
              double(tw::residentBytes(getpid()) - rssBefore) / (1 << 20));
  tw::engine::releaseWarmCompiler();
  std::this_thread::sleep_for(3s);
  std::printf("%-52s %7.1f MiB\n", "  ... 3 s after it was let go",
              (double(tw::residentBytes(getpid())) - double(rssBefore)) / (1 << 20));
  std::string afterLetGo = unseen();
  t0 = Clock::now();
  if (!tw::engine::compileFunction(afterLetGo)) return 1;
  std::printf("%-52s %7.2f ms\n", "compile check, first call after it was let go",
              ms(Clock::now() - t0));

  if (node.empty()) return 1;
  std::string script = std::string(kJs) +
                       "; process.stdout.write(JSON.stringify(run(JSON.parse(process.argv[1]))));";
  auto nodeRun = [&] {
    tw::SpawnOptions o;
    o.path = node;
    o.args = {"-e", script, kInput};
    o.out = tw::Stdio::Pipe;
    auto t = Clock::now();
    auto r = tw::runProcess(tw::Context::background(), o);
    if (!r || !r->status.success()) std::exit(1);
    return ms(Clock::now() - t);
  };

  // Cold worker and node taken in turns, so that both see the same machine.
  CodeWorkerSettings s;
  s.executable = binary;
  s.keepSpare = false;
  tw::engine::setCodeWorkerSettings(s);
  std::vector<double> cold, nodeRuns;
  for (int i = 0; i < 20; ++i) {
    cold.push_back(steps(1, 50ms).front());
    std::this_thread::sleep_for(50ms);
    nodeRuns.push_back(nodeRun());
  }
  print("code step, cold worker (no spare)", stats(cold), cold.size());
  s.keepSpare = true;
  tw::engine::setCodeWorkerSettings(s);
  steps(1, 0ms);
  print("code step, worker started ahead (steps 1.5 s apart)", stats(steps(10, 1500ms)), 10);
  auto ahead = steps(30, 400ms);
  print("code step, worker started ahead (steps 400 ms apart)", stats(ahead), ahead.size());
  auto backToBack = steps(30, 0ms);
  print("code step, back to back", stats(backToBack), backToBack.size());

  // The first step of a fresh program: its start-up hook, then a code step at once (the time
  // counts from the hook), or a code step 300 ms later (the time counts from the step), about
  // when a run started from the page opened by the launch link could come. The step's compile is
  // kept from an earlier session (its check when it was published), or nothing is kept (the kept
  // compiles were removed, or the transformer changed with an upgrade).
  char cacheTemplate[] = "/tmp/tw-bench-cache-XXXXXX";
  std::string cacheRoot = mkdtemp(cacheTemplate) ? cacheTemplate : "/tmp";
  auto firstSteps = [&](const char* delay, bool kept) {
    std::vector<double> out;
    auto self = tw::selfExecutable();
    if (!self) return out;
    for (int i = 0; i < 9; ++i) {
      std::string folder = cacheRoot + "/" + (kept ? "kept" : "none" + std::to_string(i));
      if (kept) {
        tw::engine::setCompileCacheFolder(folder);
        if (!tw::engine::compileForRun(kTsStep)) std::exit(1);
      }
      tw::SpawnOptions o;
      o.path = *self;
      o.args = {"--first-step", binary, delay, folder};
      o.out = tw::Stdio::Pipe;
      auto r = tw::runProcess(tw::Context::background(), o);
      if (!r || !r->status.success()) {
        std::fprintf(stderr, "first step failed\n");
        std::exit(1);
      }
      out.push_back(std::atof(r->out.c_str()));
      std::this_thread::sleep_for(200ms);
    }
    return out;
  };
  auto firstKept = firstSteps("0", true);
  print("first code step after start, compile kept", stats(firstKept), firstKept.size());
  auto first = firstSteps("0", false);
  print("first code step after start, nothing kept", stats(first), first.size());
  auto firstLater = firstSteps("300", false);
  print("  ... nothing kept, step 300 ms after the hook", stats(firstLater), firstLater.size());
  tw::engine::setCompileCacheFolder("");
  std::filesystem::remove_all(cacheRoot);

  // CPU time does not depend on what else the machine is doing: the worker's own cost for a
  // whole step started cold, for its preparation alone (input ends before a request), and node's.
  const std::vector<std::string> workerEnv = {
      "JSC_gcMaxHeapSize=100663296", "JSC_useConcurrentGC=false", "JSC_useConcurrentJIT=false",
      "JSC_numberOfGCMarkers=1"};
  // The request as the program sends it: the source with the program's own compile of it.
  const char* source = "function run(input) { return input.items.filter((i) => i.stock < 5); }";
  auto compiled = tw::engine::compileForRun(source);
  if (!compiled) return 1;
  std::string request = tw::engine::wire::encodeRequest(source, kInput, *compiled) + "\n";
  auto cpuOf = [&](const std::string& path, std::vector<std::string> args, bool withRequest,
                   bool keepEnv) {
    std::vector<double> out;
    for (int i = 0; i < 15; ++i) {
      tw::SpawnOptions o;
      o.path = path;
      o.args = std::move(args);
      if (!keepEnv) o.env = workerEnv;
      o.in = tw::Stdio::Pipe;
      o.out = tw::Stdio::Pipe;
      tw::WaitOptions w;
      if (withRequest) {
        w.input = request;
        w.closeInput = false;
      }
      auto r = tw::runProcess(tw::Context::background(), o, w);
      if (!r) std::exit(1);
      out.push_back(double(r->cpu.count()) / 1000.0);
      args = o.args;
    }
    return out;
  };
  auto full = cpuOf(binary, {"--tarnwheel-code-worker"}, true, false);
  auto prep = cpuOf(binary, {"--tarnwheel-code-worker"}, false, false);
  auto nodeCpu = cpuOf(node, {"-e", script, kInput}, false, true);
  print("CPU: worker, whole step started cold", stats(full), full.size());
  print("CPU: worker, preparation only (spare's head start)", stats(prep), prep.size());
  std::printf("%-52s p50 %7.2f ms\n", "CPU: worker, request part (whole - preparation)",
              stats(full).p50 - stats(prep).p50);
  print("CPU: node -e, same function", stats(nodeCpu), nodeCpu.size());

  // Hostile step: allocate without bound; sample the worker's resident memory meanwhile.
  s.keepSpare = false;
  tw::engine::setCodeWorkerSettings(s);
  std::atomic<bool> done = false;
  std::atomic<size_t> peak = 0;
  std::thread sampler([&] {
    while (!done) {
      for (pid_t pid : tw::testing::workerChildren())
        peak = std::max(peak.load(), tw::residentBytes(pid));
      std::this_thread::sleep_for(1ms);
    }
  });
  auto t = Clock::now();
  auto r = tw::engine::executeCode(
      tw::Context::background(),
      "function run() { const keep = []; for (;;) keep.push(new Array(1e5).fill(1.5)); }", "0");
  done = true;
  sampler.join();
  std::printf("hostile allocation: %s after %.0f ms; peak worker RSS %zu MiB (ceiling %zu MiB)\n",
              r ? "finished?!" : r.error().message().c_str(), ms(Clock::now() - t), peak >> 20,
              tw::engine::codeWorkerSettings().memoryCeiling >> 20);

  auto line = [](const char* figure, double measured, const char* target) {
    std::printf("summary: %s | %.1f ms | %s\n", figure, measured, target);
  };
  line("code step, worker prepared ahead p50", stats(ahead).p50, "<= 20 ms");
  std::printf("summary: code step, cold worker p50 | %.1f ms (%.2f x node -e, %.1f ms) | "
              "<= 60 ms and <= 0.4 x node -e\n",
              stats(cold).p50, stats(cold).p50 / stats(nodeRuns).p50, stats(nodeRuns).p50);
  line("worker preparation, CPU p50", stats(prep).p50, "<= 50 ms");
  line("code steps back to back p50", stats(backToBack).p50, "<= 40 ms");
  std::printf("summary: first code step after start p50 | %.1f ms (nothing kept: %.1f ms) | "
              "<= 40 ms\n",
              stats(firstKept).p50, stats(first).p50);
  return 0;
}
