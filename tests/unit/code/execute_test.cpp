// executeCode against the real program binary started as a worker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "../../support/temp_dir.h"
#include "../../support/worker_children.h"
#include "base/process.h"
#include "engine/code/code.h"
#include "engine/code/runner.h"
#include "engine/code/wire.h"
#include "engine/code/worker.h"

namespace tw::engine {
namespace {

using namespace std::chrono_literals;

const char* kEndless = "function run() { for (;;) {} }";

using tw::testing::readProcFile;
using tw::testing::workerChildren;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class ExecuteCode : public ::testing::Test {
 protected:
  void SetUp() override {
    CodeWorkerSettings s;
    s.executable = TW_BINARY;
    s.keepSpare = true;
    setCodeWorkerSettings(s);
  }
  void TearDown() override { setCodeWorkerSettings({}); }
};

TEST_F(ExecuteCode, RunsTheStepInAWorker) {
  struct Case {
    const char* source;
    const char* input;
    const char* output;
    const char* error;
  } cases[] = {
      {"function run(input: { a: number }): number { return input.a + 1; }", R"({"a":1})", "2",
       nullptr},
      // Pretty-printed input is sent on one line.
      {"const run = (i: { list: number[] }) => i.list.length;", "{\n  \"list\": [1, 2, 3]\n}", "3",
       nullptr},
      {"function run() { return null; }", "", "null", nullptr},
      // The worker's HTML-safe form is kept as it arrived.
      {"function run() { return '<&>'; }", "0", R"("\u003c\u0026\u003e")", nullptr},
      {"export function run(i) { return i; }", "0", nullptr,
       "请使用无需 import 或 export 的本地函数：'import' and 'export' may appear only with "
       "'sourceType: module' (1:0)"},
      {"const run = async (i) => i;", "0", nullptr, "请返回同步 JSON 数据"},
      {"function main() {}", "0", nullptr, "代码需要定义 run(input) 函数"},
      {"function run() { return new Date().getFullYear(); }", "0", "1970", nullptr},
      {"function run() { return Math.random(); }", "0", nullptr, "TypeError: 随机数不是纯计算输入"},
      {"function run(n) { return run(n + 1); }", "0", nullptr,
       "RangeError: Maximum call stack size exceeded."},
  };
  for (auto& c : cases) {
    auto r = executeCode(Context::background(), c.source, c.input);
    if (c.output) {
      ASSERT_TRUE(r) << c.source << " → " << r.error().message();
      EXPECT_EQ(*r, c.output) << c.source;
    } else {
      ASSERT_FALSE(r) << c.source;
      EXPECT_EQ(r.error().message(), c.error) << c.source;
    }
  }
}

TEST_F(ExecuteCode, APreparedWorkerWaitsForTheNextStepOnlyWhenSparesAreKept) {
  CodeWorkerSettings s = codeWorkerSettings();
  s.keepSpare = false;
  setCodeWorkerSettings(s);  // drops any spare left by earlier steps
  prepareCodeWorker();
  EXPECT_FALSE(codeSlotStats().spare);

  s.keepSpare = true;
  setCodeWorkerSettings(s);
  prepareCodeWorker();
  EXPECT_TRUE(codeSlotStats().spare);
  auto out = executeCode(Context::background(), "function run(i) { return i * 2; }", "21");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "42");
}

TEST_F(ExecuteCode, StoppingKillsTheWorkerAndReportsTheContext) {
  auto wc = Context::background().withCancel();
  auto fut = std::async(std::launch::async, [&] { return executeCode(wc.ctx, kEndless, "0"); });
  ASSERT_TRUE(eventually([] { return codeSlotStats().busy == 1; }));
  std::this_thread::sleep_for(200ms);  // well inside the endless loop
  wc.cancel();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "代码执行已停止：context canceled");
  EXPECT_TRUE(r.error().is(ErrCanceled));  // the run loop sees an interruption
  EXPECT_EQ(codeSlotStats().busy, 0);
  // No worker is left except, at most, the one started ahead of need (idle, not looping).
  EXPECT_LE(workerChildren().size(), 1u);
}

TEST_F(ExecuteCode, TwoSlotsForTheWholeProgramInOrderOfArrival) {
  std::vector<Context::WithCancel> stops;
  std::vector<std::future<Result<std::string>>> runs;
  for (int i = 0; i < 3; ++i) {
    stops.push_back(Context::background().withCancel());
    auto ctx = stops.back().ctx;
    runs.push_back(
        std::async(std::launch::async, [ctx] { return executeCode(ctx, kEndless, "0"); }));
    // Arrival order is the order of the queue.
    ASSERT_TRUE(eventually([&] {
      auto s = codeSlotStats();
      return s.busy + s.waiting == i + 1;
    }));
  }
  auto s = codeSlotStats();
  EXPECT_EQ(s.busy, 2);
  EXPECT_EQ(s.waiting, 1);
  // Two workers, no more: no spare while both slots are taken.
  ASSERT_TRUE(eventually([] { return workerChildren().size() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(workerChildren().size(), 2u);

  stops[0].cancel();
  EXPECT_EQ(runs[0].get().error().message(), "代码执行已停止：context canceled");
  ASSERT_TRUE(eventually([] {
    auto st = codeSlotStats();
    return st.busy == 2 && st.waiting == 0;
  }));
  EXPECT_EQ(runs[2].wait_for(200ms), std::future_status::timeout);  // the third now runs
  stops[1].cancel();
  stops[2].cancel();
  EXPECT_FALSE(runs[1].get());
  EXPECT_EQ(runs[2].get().error().message(), "代码执行已停止：context canceled");
  EXPECT_EQ(codeSlotStats().busy, 0);
}

TEST_F(ExecuteCode, WaitingStepsAreServedInOrderOfArrival) {
  auto a = Context::background().withCancel(), b = Context::background().withCancel();
  auto ra = std::async(std::launch::async, [&] { return executeCode(a.ctx, kEndless, "0"); });
  auto rb = std::async(std::launch::async, [&] { return executeCode(b.ctx, kEndless, "0"); });
  ASSERT_TRUE(eventually([] { return codeSlotStats().busy == 2; }));

  std::mutex mu;
  std::vector<std::string> finished;
  auto step = [&](const char* name) {
    auto r = executeCode(Context::background(),
                         std::string("function run() { return '") + name + "'; }", "0");
    std::lock_guard lock(mu);
    finished.push_back(r ? *r : r.error().message());
  };
  auto rc = std::async(std::launch::async, step, "C");
  ASSERT_TRUE(eventually([] { return codeSlotStats().waiting == 1; }));
  auto rd = std::async(std::launch::async, step, "D");
  ASSERT_TRUE(eventually([] { return codeSlotStats().waiting == 2; }));

  a.cancel();  // one slot frees up: C came first, so C runs while D keeps waiting
  rc.get();
  rd.get();
  EXPECT_EQ(finished, (std::vector<std::string>{"\"C\"", "\"D\""}));
  b.cancel();
  EXPECT_FALSE(ra.get());
  EXPECT_FALSE(rb.get());
}

TEST_F(ExecuteCode, GivingUpWhileWaitingForASlot) {
  auto a = Context::background().withCancel(), b = Context::background().withCancel();
  auto ra = std::async(std::launch::async, [&] { return executeCode(a.ctx, kEndless, "0"); });
  auto rb = std::async(std::launch::async, [&] { return executeCode(b.ctx, kEndless, "0"); });
  ASSERT_TRUE(eventually([] { return codeSlotStats().busy == 2; }));
  auto waiting = executeCode(Context::background().withTimeout(150ms), kEndless, "0");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message(), "context deadline exceeded");  // never started a worker
  EXPECT_EQ(codeSlotStats().waiting, 0);
  a.cancel();
  b.cancel();
  EXPECT_FALSE(ra.get());
  EXPECT_FALSE(rb.get());
}

TEST_F(ExecuteCode, WorkerIsSandboxedWithOnlyItsOwnEnvironment) {
  CodeWorkerSettings settings = codeWorkerSettings();
  settings.keepSpare = false;
  setCodeWorkerSettings(settings);
  auto wc = Context::background().withCancel();
  auto fut = std::async(std::launch::async, [&] { return executeCode(wc.ctx, kEndless, "0"); });
  ASSERT_TRUE(eventually([] { return workerChildren().size() == 1; }));
  pid_t pid = workerChildren().front();
  // The filter goes on after the request is read; give the worker that moment.
  std::string status;
  ASSERT_TRUE(eventually([&] {
    status = readProcFile("/proc/" + std::to_string(pid) + "/status");
    return status.find("Seccomp:\t2") != std::string::npos;
  })) << status;
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos);

  std::string env = readProcFile("/proc/" + std::to_string(pid) + "/environ");
  for (char& c : env)
    if (c == '\0') c = '\n';
  EXPECT_EQ(env,
            "JSC_gcMaxHeapSize=100663296\nJSC_useConcurrentGC=false\n"
            "JSC_useConcurrentJIT=false\nJSC_numberOfGCMarkers=1\n");
  wc.cancel();
  EXPECT_FALSE(fut.get());
}

TEST_F(ExecuteCode, HostileAllocationHitsTheCeiling) {
  CodeWorkerSettings settings = codeWorkerSettings();
  settings.memoryCeiling = 256u << 20;
  settings.keepSpare = false;
  setCodeWorkerSettings(settings);
  std::atomic<bool> done = false;
  std::atomic<std::size_t> peak = 0;
  std::thread sampler([&] {
    while (!done) {
      for (pid_t pid : workerChildren()) peak = std::max<std::size_t>(peak, residentBytes(pid));
      std::this_thread::sleep_for(2ms);
    }
  });
  auto r = executeCode(
      Context::background(),
      "function run() { const keep = []; for (;;) keep.push(new Array(1e5).fill(1.5)); }", "0");
  done = true;
  sampler.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "代码执行进程停止：内存用量超过 256 MiB");
  EXPECT_LT(peak.load(), std::size_t(256 + 64) << 20) << "peak " << (peak >> 20) << " MiB";
}

TEST_F(ExecuteCode, DecisionOrderForWorkersThatMisbehave) {
  CodeWorkerSettings settings = codeWorkerSettings();
  settings.keepSpare = false;
  // Stand-in workers read a byte before they end, so that the request is written before they go.
  tw::testing::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = dir.path() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nhead -c1 >/dev/null\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  };
  const std::string small = "function run() { return 1; }";
  // More than a pipe holds: the write is still under way when a worker that reads nothing exits.
  const std::string large = "function run() { return 1; }\n//" + std::string(256 << 10, 'x');
  struct Case {
    std::string executable;
    const std::string& source;
    std::string error;
  } cases[] = {
      {script("fails", "exit 1\n"), small, "代码执行进程停止：exit status 1"},
      {script("silent", "exit 0\n"), small, "unexpected end of JSON input"},
      {"/bin/true", large, "write to child: Broken pipe"},  // the write failure comes first
      {"/nonexistent/worker", small, "start /nonexistent/worker: No such file or directory"},
  };
  for (auto& c : cases) {
    settings.executable = c.executable;
    setCodeWorkerSettings(settings);
    auto r = executeCode(Context::background(), c.source, "0");
    ASSERT_FALSE(r) << c.executable;
    EXPECT_EQ(r.error().message(), c.error) << c.executable;
  }
}

// The worker's own reading of its standard input, driven through a shell.
TEST(CodeWorker, AnswersFromAShellPipeAndFollowsADeadParent) {
  const std::string bin = TW_BINARY;
  SpawnOptions o;
  o.path = "/bin/sh";
  o.out = Stdio::Pipe;
  o.args = {
      "-c",
      "printf '%s\\n' '{\"source\":\"function run(i) { return i.a * 2 }\",\"input\":{\"a\":21}}'"
      " | \"$0\" --tarnwheel-code-worker; echo \"rc=$?\"",
      bin};
  auto r = runProcess(Context::background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "{\"output\":42}\nrc=0\n");

  // The shell starts a busy worker and leaves; once the input ends the orphan must go too.
  o.args = {"-c",
            "{ printf '%s\\n' '{\"source\":\"function run() { for (;;) {} }\",\"input\":0}';"
            " sleep 0.5; } | \"$0\" --tarnwheel-code-worker >/dev/null & echo $!",
            bin};
  auto started = runProcess(Context::background(), o);
  ASSERT_TRUE(started);
  pid_t pid = atoi(started->out.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), 0);  // still busy in the loop
  auto gone = [pid] {
    std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
  };
  EXPECT_TRUE(eventually(gone, 5s));
}


// The program sends its own compile of the source along; the worker runs that text and needs no
// transformer. A request without one is compiled in the worker, as above.
TEST(CodeWorker, RunsTheProgramsCompileThatComesWithTheRequest) {
  auto compiled = compileForRun("function run(i) { return i.a * 3 }");
  ASSERT_TRUE(compiled) << compiled.error().message();
  struct Case {
    std::string request;
    const char* answer;
  } cases[] = {
      {wire::encodeRequest("function run(i) { return i.a * 3 }", R"({"a":21})", *compiled),
       "{\"output\":63}\n"},
      // The text that is run is the compiled one.
      {wire::encodeRequest("function run(i) { return i.a * 2 }", R"({"a":21})", *compiled),
       "{\"output\":63}\n"},
      // Call counting comes with the compile: a runaway recursion still stops at the limit.
      {wire::encodeRequest("", "0", *compileForRun("function run(n) { return run(n + 1); }")),
       "{\"error\":\"RangeError: Maximum call stack size exceeded.\"}\n"},
      {R"({"source":"function run() { return 1 }","input":0,"compiled":7})",
       "{\"error\":\"member compiled must be a string\"}\n"},
  };
  for (auto& c : cases) {
    SpawnOptions o;
    o.path = TW_BINARY;
    o.args = {kCodeWorkerSwitch};
    o.env = std::vector<std::string>{};
    o.in = Stdio::Pipe;
    o.out = Stdio::Pipe;
    WaitOptions w;
    std::string line = c.request + "\n";
    w.input = line;
    auto r = runProcess(Context::background(), o, w);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success()) << r->status.describe();
    EXPECT_EQ(r->out, c.answer) << c.request;
  }
}

}  // namespace
}  // namespace tw::engine
