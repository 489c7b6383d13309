#include "base/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace tw {
namespace {

SpawnOptions shell(std::string script) {
  SpawnOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  return o;
}

TEST(Process, EnvironmentIsExactlyWhatWeGive) {
  auto o = shell("env");
  o.env = std::vector<std::string>{"ONLY=this"};
  auto r = runProcess(Context::background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.success());
  EXPECT_NE(r->out.find("ONLY=this\n"), std::string::npos);
  EXPECT_EQ(r->out.find("HOME="), std::string::npos) << r->out;
}

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
  std::string input(3 << 20, 'x');
  input += "\n";
  WaitOptions w;
  w.input = input;
  auto r = runProcess(Context::background(), shell("cat; echo done >&2"), w);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_GT(r->cpu.count(), 0);
  EXPECT_FALSE(r->writeError);
}

TEST(Process, ExitDescriptions) {
  struct Case {
    const char* script;
    const char* describe;
  } cases[] = {
      {"exit 0", "exit status 0"},
      {"exit 3", "exit status 3"},
      {"kill -9 $$", "signal: killed"},
      {"kill -SEGV $$", "signal: segmentation fault"},
  };
  for (auto& c : cases) {
    auto r = runProcess(Context::background(), shell(c.script));
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(r->status.describe(), c.describe) << c.script;
    EXPECT_EQ(r->status.success(), std::string(c.script) == "exit 0");
  }
}

TEST(Process, CancellationAndDeadlineKillTheChild) {
  auto wc = Context::background().withCancel();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wc.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(wc.ctx, shell("exec sleep 30"));
  stopper.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->canceled);
  EXPECT_EQ(r->status.describe(), "signal: killed");

  auto d = runProcess(Context::background().withTimeout(std::chrono::milliseconds(100)),
                      shell("exec sleep 30"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Already cancelled before the wait: still killed and reaped.
  auto gone = Context::background().withCancel();
  gone.cancel();
  auto g = runProcess(gone.ctx, shell("exec sleep 30"));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->canceled);
}

TEST(Process, WriteToAChildThatLeftIsAnErrorNotASignal) {
  std::string input(4 << 20, 'y');
  WaitOptions w;
  w.input = input;
  auto r = runProcess(Context::background(), shell("exec true"), w);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->writeError);
  EXPECT_NE(r->writeError->message().find("Broken pipe"), std::string::npos);
}

TEST(Process, WatchKillsWithItsReason) {
  WaitOptions w;
  w.watchEvery = std::chrono::milliseconds(10);
  int calls = 0;
  w.watch = [&](pid_t pid) -> std::string {
    EXPECT_GT(residentBytes(pid), 0u);
    return ++calls == 3 ? "too big" : "";
  };
  auto r = runProcess(Context::background(), shell("exec sleep 30"), w);
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.describe(), "too big");
  EXPECT_FALSE(r->canceled);
}

TEST(Process, KeepsInputOpenWhenAsked) {
  // The child sees no end of input, so it must be the one that ends the exchange.
  WaitOptions w;
  w.input = "hello\n";
  w.closeInput = false;
  auto r = runProcess(Context::background(),
                      shell("read line; echo \"got $line\"; exec 3<&0;"
                            " (if ! read more <&3; then echo eof-seen; fi) &"
                            " sleep 0.3; kill $! 2>/dev/null; echo open"),
                      w);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "got hello\nopen\n");
}

TEST(Process, SpawnFailureAndSelf) {
  SpawnOptions o;
  o.path = "/nonexistent/program";
  auto r = Process::spawn(o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("/nonexistent/program"), std::string::npos);

  auto self = selfExecutable();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->front(), '/');
  EXPECT_NE(self->find("unit_base"), std::string::npos);
  EXPECT_GT(residentBytes(getpid()), 0u);
}

TEST(Process, TextWithANulNeverReachesTheSystem) {
  // Cut at the NUL, each of these would start a program with other arguments than given.
  const std::string nul("x\0y", 3);
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"/bin/echo" + nul, {}, {}},
      {"/bin/echo", {"safe", "rm" + nul}, {}},
      {"/bin/echo", {}, {"A=1" + nul}},
  };
  for (const auto& c : cases) {
    SpawnOptions o = shell("");
    o.path = c.path;
    o.args = c.args;
    o.env = c.env;
    auto r = Process::spawn(o);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().message().find("Invalid argument"), std::string::npos)
        << r.error().message();
  }
}

}  // namespace
}  // namespace tw
