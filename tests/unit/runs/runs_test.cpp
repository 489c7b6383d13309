#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "runs_fixture.h"

namespace tw::local {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A step engine driven by the test: per-step handlers, call counts, and write steps that write
// the input's JSON text to their file.
struct ScriptedEngine {
  using Handler =
      std::function<Result<StepDone>(const Context&, const json::RawJson&, const engine::Node&)>;
  std::mutex m;
  std::map<std::string, Handler> handlers;  // by step ID
  std::map<std::string, int> calls;         // by step ID
  std::atomic<int> fileWrites{0};

  int callsOf(const std::string& id) {
    std::lock_guard lock(m);
    return calls[id];
  }

  StepEngine engine() {
    StepEngine e;
    e.execute = [this](const Context& ctx, const std::string& folder, const json::RawJson& in,
                       const engine::Node& node) -> Result<StepDone> {
      Handler h;
      {
        std::lock_guard lock(m);
        ++calls[node.id];
        if (auto it = handlers.find(node.id); it != handlers.end()) h = it->second;
      }
      if (h) return h(ctx, in, node);
      if (node.kind == engine::kKindEnd) return StepDone{in, ""};
      if (node.kind == engine::kKindWriteJSON) {
        ++fileWrites;
        writeFile(folder + "/" + node.path, in.isNull() ? "null" : in.text);
      }
      return StepDone{in, node.next};
    };
    e.fileContents = [](const engine::Node&, const json::RawJson& out) -> Result<std::string> {
      return out.isNull() ? std::string("null") : out.text;
    };
    e.fileMatches = [](const engine::Node& node, const std::string& folder,
                       const json::RawJson& out) {
      return readFile(folder + "/" + node.path) == (out.isNull() ? "null" : out.text);
    };
    return e;
  }
};

// A handler that blocks until its run is stopped, and says when it has begun.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  ScriptedEngine::Handler blockUntilStopped() {
    return
        [this](const Context& ctx, const json::RawJson&, const engine::Node&) -> Result<StepDone> {
          {
            std::lock_guard lock(m);
            entered = true;
          }
          cv.notify_all();
          while (ctx.sleepFor(5ms)) {
          }
          return fail(wrap("代码执行已停止：", ctx.err()));
        };
  }
  // Waits for `open`, then passes the input on.
  ScriptedEngine::Handler waitForOpen() {
    return [this](const Context&, const json::RawJson& in,
                  const engine::Node& node) -> Result<StepDone> {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      return StepDone{in, node.next};
    };
  }
  void waitEntered() {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

// Three steps: a computation, a file write, the end.
const char* const kThreeSteps = R"({"id":"flow","name":"三步","trigger":"manual",
  "inputs":[{"key":"city","label":"城市","type":"text"},
            {"key":"count","label":"数量","type":"number","optional":true}],
  "nodes":[{"id":"calc","name":"计算","kind":"code","code":"function run(i){return i}","next":"save"},
           {"id":"save","name":"保存","kind":"write_json","path":"out.json","next":"done"},
           {"id":"done","name":"结束","kind":"end"}]})";

class RunsTest : public StoreTest {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    ASSERT_NO_FATAL_FAILURE(openStore());
    Peer::stepEngine(*store) = script.engine();
  }

  std::string storedBody(const std::string& runId) {
    auto st = Peer::db(*store).prepare("SELECT body FROM runs WHERE id = ?", runId);
    EXPECT_TRUE(st && st->step().value_or(false));
    return st ? st->text(0) : "";
  }

  std::int64_t count(std::string_view sql, const std::string& arg) {
    auto st = Peer::db(*store).prepare(sql, arg);
    EXPECT_TRUE(st && st->step().value_or(false));
    return st ? st->int64(0) : -1;
  }

  ManualStart cityStart(const std::string& city) {
    ManualStart s;
    s.inputs["city"] = json::RawJson{json::quote(city)};
    return s;
  }

  // Publishes the three steps, starts a run for city "x" whose calc step is `calc`, and waits
  // until calc has begun (so `calc` should enter the fixture's gate). Sets `heldRun`.
  void startHeldInCalc(ScriptedEngine::Handler calc) {
    publish("flow", 1, kThreeSteps);
    script.handlers["calc"] = std::move(calc);
    auto started = store->StartManual("flow", cityStart("x"));
    ASSERT_TRUE(started) << started.error().message();
    heldRun = started->id;
    gate.waitEntered();
  }

  // A test that failed while its run was held must not leave the worker waiting forever.
  void TearDown() override {
    gate.release();
    StoreTest::TearDown();
  }

  ScriptedEngine script;
  Gate gate;
  std::string heldRun;
};

TEST_F(RunsTest, RunsToSucceededWithDurableStepsAndFileCopy) {
  publish("flow", 1, kThreeSteps);
  const auto before = store->Generation();
  auto started = store->StartManual("flow", cityStart("上海"));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->id.size(), 24u);
  EXPECT_EQ(started->status, "running");
  EXPECT_EQ(started->current, "calc");
  EXPECT_EQ(started->source, "manual");
  EXPECT_EQ(started->output.text, R"({"city":"上海"})");

  RunRecord r = settle(started->id);
  EXPECT_EQ(r.status, "succeeded");
  EXPECT_EQ(r.current, "");
  EXPECT_EQ(r.output.text, R"({"city":"上海"})");
  EXPECT_EQ(r.files, std::vector<std::string>{"out.json"});
  EXPECT_FALSE(r.writing);
  ASSERT_EQ(r.steps.size(), 3u);
  const std::pair<const char*, const char*> log[] = {
      {"calc", "已完成计算"}, {"save", "已写入 out.json"}, {"done", "流程执行完成"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.steps[i].nodeId, log[i].first);
    EXPECT_EQ(r.steps[i].status, "succeeded");
    EXPECT_EQ(r.steps[i].message, log[i].second);
  }
  EXPECT_EQ(readFile(store->Folder + "/out.json"), R"({"city":"上海"})");
  auto copy = store->Artifact(r.id, "out.json");
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, R"({"city":"上海"})");
  auto out = store->StepOutput(r.id, "calc");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, R"({"city":"上海"})");
  EXPECT_TRUE(store->StepOutput(r.id, "nope").error().is(ErrNotFound));
  EXPECT_TRUE(store->Artifact(r.id, "other.json").error().is(ErrNotFound));
  // dispatch, the writing flag, three checkpoints
  EXPECT_GE(store->Generation(), before + 5);

  // The stored body is the record in its declared member order, without the view-only phase.
  const std::string body = storedBody(r.id);
  EXPECT_EQ(body.rfind(R"({"source":"manual","id":")", 0), 0u) << body;
  EXPECT_NE(body.find(R"("files":["out.json"]})"), std::string::npos) << body;
  RunRecord decoded;
  ASSERT_TRUE(json::decode(body, decoded));
  EXPECT_EQ(json::encode(decoded), body);
}

// Worker threads are kept and reused: runs after the first, and runs of a store opened after
// the first one closed, run on threads that served earlier runs.
TEST_F(RunsTest, RunsOnReusedWorkerThreadsFinish) {
  publish("flow", 1, kThreeSteps);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      ASSERT_NO_FATAL_FAILURE(reopen());
    }
    for (const char* city : {"a", "b", "c"}) {
      auto started = store->StartManual("flow", cityStart(city));
      ASSERT_TRUE(started) << started.error().message();
      RunRecord r = settle(started->id);
      EXPECT_EQ(r.status, "succeeded") << r.error;
      EXPECT_EQ(r.output.text, std::string(R"({"city":")") + city + "\"}");
    }
  }
}

TEST_F(RunsTest, StartRefusals) {
  publish("flow", 1, kThreeSteps);
  {
    std::string drafty = kThreeSteps;
    drafty.replace(drafty.find("\"flow\""), 6, "\"drafty\"");
    auto w = engine::decodeWorkflow(drafty);
    ASSERT_TRUE(w);
    ASSERT_TRUE(store->Draft(*w));  // saved, never published
  }
  struct Case {
    const char* name;
    std::string flow;
    ManualStart start;
    Error kind;
    std::string message;
  };
  ManualStart stale = cityStart("x");
  stale.version = 2;
  ManualStart undeclared = cityStart("x");
  undeclared.inputs["other"] = json::RawJson{"1"};
  ManualStart directory = cityStart("x");
  directory.directory = "/tmp";
  const Case cases[] = {
      {"missing workflow", "nope", cityStart("x"), ErrNotFound, "记录不存在"},
      {"nothing published", "drafty", cityStart("x"), ErrConflict, "状态已变化，请刷新后再试"},
      {"stale version", "flow", stale, ErrConflict, "状态已变化，请刷新后再试"},
      {"blank required input", "flow", cityStart("  "), ErrInvalid,
       "工作流定义无效：请为「城市」提供有效的值"},
      {"undeclared input", "flow", undeclared, ErrInvalid,
       "工作流定义无效：未声明的运行参数 \"other\""},
      {"directory without a directory step", "flow", directory, ErrInvalid,
       "工作流定义无效：此工作流没有目录选择步骤"},
  };
  for (const auto& c : cases) {
    auto r = store->StartManual(c.flow, c.start);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(c.kind)) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs WHERE flow LIKE ?", "%"), 0);

  store->Close();
  auto r = store->StartManual("flow", cityStart("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrConflict));
}

TEST_F(RunsTest, FirstInputByTrigger) {
  const std::string noInputs = R"({"id":"hook","name":"h","trigger":"webhook",
    "nodes":[{"id":"done","name":"e","kind":"end"}]})";
  const std::string withInputs = R"({"id":"typed","name":"t","trigger":"webhook",
    "inputs":[{"key":"n","label":"数","type":"number","default":2}],
    "nodes":[{"id":"done","name":"e","kind":"end"}]})";
  const std::string directory = R"({"id":"dir","name":"d","trigger":"manual",
    "inputs":[{"key":"n","label":"数","type":"number","optional":true}],
    "nodes":[{"id":"list","name":"l","kind":"list_directory","next":"done"},
             {"id":"done","name":"e","kind":"end"}]})";
  const std::string form = R"({"id":"form","name":"f","trigger":"manual",
    "inputs":[{"key":"name","label":"姓名","type":"text"}],
    "nodes":[{"id":"fill","name":"f","kind":"fill_desktop","next":"done"},
             {"id":"done","name":"e","kind":"end"}]})";
  publish("hook", 1, noInputs);
  publish("typed", 1, withInputs);
  publish("dir", 1, directory);
  publish("form", 1, form);

  struct Case {
    const char* name;
    std::string flow;
    std::string raw;
    std::string_view source;
    std::string output;  // expected first output, or the error message
    bool ok = true;
  };
  const Case cases[] = {
      {"webhook body unchanged", "hook", R"([1, 2.50])", kSourceWebhook, "[1, 2.50]"},
      {"webhook empty body", "hook", "", kSourceWebhook, "null"},
      {"webhook body that is not JSON", "hook", "{", kSourceWebhook, "", false},
      {"webhook inputs need an object", "typed", "[1]", kSourceWebhook,
       "工作流定义无效：触发参数需要 JSON 对象", false},
      {"webhook inputs resolved", "typed", R"({"n":3})", kSourceWebhook, R"({"n":3})"},
      {"schedule without inputs takes defaults", "typed", "", kSourceSchedule, R"({"n":2})"},
      {"agent with inputs", "typed", R"({"inputs":{"n":5}})", kSourceAgent, R"({"n":5})"},
      {"directory with parameters", "dir", R"({"directory":"/data","inputs":{"n":1}})",
       kSourceManual, R"({"directory":"/data","parameters":{"n":1}})"},
      {"directory without parameters", "dir", R"({"directory":"/data"})", kSourceManual,
       R"({"directory":"/data","parameters":{}})"},
      {"relative directory", "dir", R"({"directory":"data"})", kSourceManual,
       "工作流定义无效：请在运行时选择目录", false},
      {"directory step by an agent", "dir", R"({"directory":"/data"})", kSourceAgent,
       "工作流定义无效：请在运行时选择目录", false},
      {"form fill by an agent", "form", R"({"inputs":{"name":"李"}})", kSourceAgent,
       "工作流定义无效：不支持的填表触发方式", false},
  };
  for (const auto& c : cases) {
    auto r = Peer::start(*store, c.flow, 1, c.raw, c.source);
    if (!c.ok) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(ErrInvalid)) << c.name;
      if (!c.output.empty()) {
        EXPECT_EQ(r.error().message(), c.output) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->output.text, c.output) << c.name;
    EXPECT_EQ(r->source, c.source) << c.name;
    settle(r->id);
  }
}

TEST_F(RunsTest, FailedStepResumesFromItsSavedInput) {
  publish("flow", 1, kThreeSteps);
  std::atomic<int> attempts{0};
  script.handlers["calc"] = [&](const Context&, const json::RawJson& in,
                                const engine::Node& n) -> Result<StepDone> {
    if (attempts++ == 0) return fail("第 1 行：出错了");
    return StepDone{json::RawJson{R"({"seen":)" + in.text + "}"}, n.next};
  };
  auto started = store->StartManual("flow", cityStart("广州"));
  ASSERT_TRUE(started);
  RunRecord r = settle(started->id);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "第 1 行：出错了");
  EXPECT_EQ(r.current, "calc");
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].status, "failed");
  EXPECT_EQ(r.steps[0].message, "第 1 行：出错了");

  // Not stopped: resuming or ending a finished run is refused; stale status refused.
  EXPECT_TRUE(store->Stop(r.id, "interrupted").error().is(ErrConflict));

  auto resumed = store->Resume(r.id);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(resumed->status, "running");
  EXPECT_EQ(resumed->error, "");
  r = settle(r.id);
  EXPECT_EQ(r.status, "succeeded");
  EXPECT_EQ(r.output.text, R"({"seen":{"city":"广州"}})");
  EXPECT_EQ(r.steps.size(), 4u);
  EXPECT_TRUE(store->Resume(r.id).error().is(ErrConflict));
  EXPECT_TRUE(store->Stop(r.id, "succeeded").error().is(ErrConflict));
}

TEST_F(RunsTest, StoppingARunningStepInterruptsAndEnding) {
  ASSERT_NO_FATAL_FAILURE(startHeldInCalc(gate.blockUntilStopped()));

  EXPECT_TRUE(store->Stop(heldRun, "interrupted").error().is(ErrConflict));
  auto stopping = store->Stop(heldRun, "running");
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->status, "running");
  RunRecord r = settle(heldRun);
  EXPECT_EQ(r.status, "interrupted");
  EXPECT_EQ(r.error, "已保留完成的步骤。可以稍后继续，也可以结束本次运行。");
  EXPECT_TRUE(r.steps.empty());  // an interruption is not a failure
  EXPECT_EQ(r.current, "calc");

  auto ended = store->Stop(r.id, "interrupted");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, "ended");
  EXPECT_EQ(ended->error, "");
  EXPECT_EQ(settle(r.id).status, "ended");
  EXPECT_TRUE(store->Stop(r.id, "ended").error().is(ErrConflict));
  EXPECT_TRUE(store->Resume(r.id).error().is(ErrConflict));
}

TEST_F(RunsTest, CloseInterruptsRunningWorkersAndWaitsForThem) {
  ASSERT_NO_FATAL_FAILURE(startHeldInCalc(gate.blockUntilStopped()));
  store->Close();  // returns only once the worker has saved its final state
  reopen();
  auto r = Peer::run(*store, heldRun);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "interrupted");
}

TEST_F(RunsTest, RunExecutesItsOwnStepCopyAfterANewRevision) {
  ASSERT_NO_FATAL_FAILURE(startHeldInCalc(gate.waitForOpen()));
  std::string v2 = kThreeSteps;
  v2.replace(v2.find("out.json"), 8, "new.json");
  publish("flow", 2, v2);
  gate.release();
  RunRecord r = settle(heldRun);
  EXPECT_EQ(r.status, "succeeded");
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.files, std::vector<std::string>{"out.json"});
  EXPECT_FALSE(std::filesystem::exists(store->Folder + "/new.json"));
}

// After a crash inside a write step the run comes back interrupted; resuming checks the file
// and writes only when it does not hold what the step would write.
TEST_F(RunsTest, CrashRepairAndWriteRecheck) {
  publish("flow", 1, kThreeSteps);
  struct Case {
    const char* name;
    std::string fileBefore;  // what the crashed write left
    int writesOnResume;
    std::string message;
  };
  const Case cases[] = {
      {"file already written", R"({"city":"x"})", 0, "已核对上次写入的 out.json，内容一致"},
      {"file not written", R"({"old":true})", 1, "已写入 out.json"},
  };
  for (const auto& c : cases) {
    auto started = store->StartManual("flow", cityStart("x"));
    ASSERT_TRUE(started);
    RunRecord done = settle(started->id);
    ASSERT_EQ(done.status, "succeeded");
    // Rewind the stored record to the moment inside the write step: calc checkpointed, the
    // writing flag saved, the process gone.
    RunRecord crashed = done;
    crashed.status = "running";
    crashed.current = "save";
    crashed.writing = true;
    crashed.files.clear();
    crashed.steps.resize(1);
    std::string body = json::encode(crashed);
    ASSERT_TRUE(Peer::db(*store).run("UPDATE runs SET body = ? WHERE id = ?",
                                     std::string_view(body), crashed.id));
    ASSERT_TRUE(Peer::db(*store).run("DELETE FROM artifacts WHERE run = ?", crashed.id));
    writeFile(store->Folder + "/out.json", c.fileBefore);

    reopen();
    auto repaired = Peer::run(*store, crashed.id);
    ASSERT_TRUE(repaired) << c.name;
    EXPECT_EQ(repaired->status, "interrupted") << c.name;
    EXPECT_EQ(repaired->error,
              "上次写入的结果尚未确认。继续时会核对文件；若内容不同，将用本次结果重新写入该文件。")
        << c.name;

    const int writesBefore = script.fileWrites;
    ASSERT_TRUE(store->Resume(crashed.id)) << c.name;
    RunRecord r = settle(crashed.id);
    EXPECT_EQ(r.status, "succeeded") << c.name;
    EXPECT_EQ(script.fileWrites - writesBefore, c.writesOnResume) << c.name;
    ASSERT_EQ(r.steps.size(), 3u) << c.name;
    EXPECT_EQ(r.steps[1].message, c.message) << c.name;
    EXPECT_EQ(r.files, std::vector<std::string>{"out.json"}) << c.name;
    EXPECT_EQ(readFile(store->Folder + "/out.json"), R"({"city":"x"})") << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE run = ?", r.id), 1) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM step_outputs WHERE run = ?", r.id), 3) << c.name;
  }
}

TEST_F(RunsTest, FailedSaveLeavesTheRunInterruptedWithTheWritingNote) {
  publish("flow", 1, kThreeSteps);
  Peer::stepEngine(*store).fileContents = [](const engine::Node&,
                                             const json::RawJson&) -> Result<std::string> {
    return fail("disk I/O error");
  };
  auto started = store->StartManual("flow", cityStart("x"));
  ASSERT_TRUE(started);
  RunRecord r = settle(started->id);
  EXPECT_EQ(r.status, "interrupted");
  EXPECT_EQ(r.error,
            "无法保存进度，请检查本地磁盘。上次写入的结果尚未确认。继续时会核对文件；若内容不同，"
            "将用本次结果重新写入该文件。");
  EXPECT_TRUE(r.writing);
  EXPECT_EQ(r.current, "save");
  EXPECT_EQ(r.steps.size(), 1u);  // the write step's checkpoint was rolled back
  EXPECT_EQ(count("SELECT COUNT(*) FROM step_outputs WHERE run = ?", r.id), 1);
}

TEST_F(RunsTest, UnknownCurrentStepInterruptsTheRun) {
  ASSERT_NO_FATAL_FAILURE(startHeldInCalc(gate.blockUntilStopped()));
  ASSERT_TRUE(store->Stop(heldRun, "running"));
  RunRecord r = settle(heldRun);
  r.current = "ghost";
  std::string body = json::encode(r);
  ASSERT_TRUE(
      Peer::db(*store).run("UPDATE runs SET body = ? WHERE id = ?", std::string_view(body), r.id));
  script.handlers.erase("calc");
  ASSERT_TRUE(store->Resume(r.id));
  r = settle(r.id);
  EXPECT_EQ(r.status, "interrupted");
  EXPECT_EQ(r.error,
            "无法保存进度，请检查本地磁盘。已保留完成的步骤。可以稍后继续，也可以结束本次运行。");
}

TEST_F(RunsTest, MissingCredentialsMakeTheRunWaitWithoutAWorker) {
  publishNamingCredentials("cred", 1, R"({"id":"cred","name":"c","trigger":"manual",
    "nodes":[{"id":"a","name":"a","kind":"http_json","url":"https://api.example.com/x",
              "credential":"gh","next":"b"},
             {"id":"b","name":"b","kind":"http_json","url":"https://api.example.com/y",
              "credential":"gh","next":"c"},
             {"id":"c","name":"c","kind":"model_json","prompt":"p","credential":"ai","next":"d"},
             {"id":"d","name":"d","kind":"end"}]})");
  auto started = store->Start("cred");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, "waiting_credentials");
  EXPECT_EQ(started->missingCredentials, (std::vector<std::string>{"gh", "ai"}));
  EXPECT_EQ(started->error, "需要填写工作流凭证，补齐后可继续本次运行。");
  EXPECT_FALSE(Peer::hasWorker(*store, started->id));

  auto resumed = store->Resume(started->id);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, "waiting_credentials");
  EXPECT_FALSE(Peer::hasWorker(*store, started->id));
  auto ended = store->Stop(started->id, "waiting_credentials");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, "ended");
  EXPECT_TRUE(ended->missingCredentials.empty());
}

TEST_F(RunsTest, MailStepIsSkippedUnlessTheRunSendsMail) {
  publish("mail", 1, R"({"id":"mail","name":"m","trigger":"manual",
    "nodes":[{"id":"m","name":"m","kind":"send_scheduled_mail","recipient":"a@example.com",
              "next":"e"},{"id":"e","name":"e","kind":"end"}]})");
  auto started = store->Start("mail");
  ASSERT_TRUE(started);
  RunRecord r = settle(started->id);
  EXPECT_EQ(r.status, "succeeded");
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(r.steps[0].status, "skipped");
  EXPECT_EQ(r.steps[0].message, "本次运行未启用邮件发送");
  EXPECT_EQ(r.output.text, "null");

  // A hand-over whose outcome is unknown is never repeated.
  ManualStart withMail;
  withMail.sendMail = true;
  auto sending = store->StartManual("mail", withMail);
  ASSERT_TRUE(sending);
  r = settle(sending->id);
  ASSERT_EQ(r.status, "failed");
  r.mailPending = true;
  std::string body = json::encode(r);
  ASSERT_TRUE(
      Peer::db(*store).run("UPDATE runs SET body = ? WHERE id = ?", std::string_view(body), r.id));
  ASSERT_TRUE(store->Resume(r.id));
  r = settle(r.id);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "上次邮件发送结果待确认，请在 Mail 的已发送和发件箱中核对");
  EXPECT_TRUE(r.mailPending);
}

TEST_F(RunsTest, FormInputIsNeverStoredAndIsGoneAfterResume) {
  publish("form", 1, R"({"id":"form","name":"f","trigger":"manual",
    "inputs":[{"key":"name","label":"姓名","type":"text"}],
    "nodes":[{"id":"fill","name":"f","kind":"fill_desktop","next":"done"},
             {"id":"done","name":"e","kind":"end"}]})");
  ManualStart s;
  s.inputs["name"] = json::RawJson{R"("秘密内容")"};
  auto started = store->StartManual("form", s);
  ASSERT_TRUE(started);
  RunRecord r = settle(started->id);
  EXPECT_EQ(r.status, "failed");  // no form filler in this build: the step fails
  EXPECT_EQ(r.output.text, "null");
  EXPECT_EQ(storedBody(r.id).find("秘密内容"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM manual_defaults WHERE flow = ?", "form"), 0);

  ASSERT_TRUE(store->Resume(r.id));
  r = settle(r.id);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "为保护填写内容，本次参数未保存。请在「重试」中确认启动参数。");

  // A retry with inputs hands a fresh form input to the worker; still nothing stored.
  s.inputs["name"] = json::RawJson{R"("又一个秘密")"};
  auto retried = store->RetryWithInputs(r.id, r.updatedAt, s);
  ASSERT_TRUE(retried) << retried.error().message();
  r = settle(r.id);
  EXPECT_NE(r.error, "为保护填写内容，本次参数未保存。请在「重试」中确认启动参数。");
  EXPECT_EQ(storedBody(r.id).find("又一个秘密"), std::string::npos);
}

TEST_F(RunsTest, RunsOfATrashedWorkflowAreNotFound) {
  publish("flow", 1, kThreeSteps);
  auto started = store->StartManual("flow", cityStart("x"));
  ASSERT_TRUE(started);
  RunRecord r = settle(started->id);
  ASSERT_TRUE(Peer::db(*store).run("DELETE FROM workflows WHERE id = 'flow'"));
  EXPECT_TRUE(store->RunDetail(r.id).error().is(ErrNotFound));
  EXPECT_TRUE(store->Resume(r.id).error().is(ErrNotFound));
  EXPECT_TRUE(store->Stop(r.id, "succeeded").error().is(ErrNotFound));
  EXPECT_TRUE(store->StepOutput(r.id, "calc").error().is(ErrNotFound));
  EXPECT_TRUE(store->Artifact(r.id, "out.json").error().is(ErrNotFound));
  EXPECT_TRUE(store->History("flow", 1, 0).error().is(ErrNotFound));
}

TEST_F(RunsTest, RunDetailShowsTheLiveModelPhase) {
  ASSERT_NO_FATAL_FAILURE(startHeldInCalc(gate.waitForOpen()));
  Peer::setModelPhase(*store, heldRun, "calc", "waiting");
  auto r = store->RunDetail(heldRun);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->modelPhase, "waiting");
  EXPECT_EQ(storedBody(heldRun).find("modelPhase"), std::string::npos);
  gate.release();
  EXPECT_EQ(settle(heldRun).modelPhase, "");
}

}  // namespace
}  // namespace tw::local
