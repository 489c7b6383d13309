// Test-only program for the crash loop (crash_loop.test.mjs): opens a workspace store the way
// the main program does and drives runs through it, so the test can SIGKILL it at any moment.
//
//   tw_run_driver <workspace> setup <n>   publish n workflows "crash-1" … "crash-n"
//   tw_run_driver <workspace> work        resume every stopped run, start a run of every
//                                         workflow that has none, wait until none is running;
//                                         prints "done" and exits 0, or exits 2 when a run
//                                         ended in another status
//   tw_run_driver <workspace> report      one JSON line per run: its stored body
//   tw_run_driver <workspace> net <f>     runs one published workflow whose network steps reach
//                                         local HTTPS servers through the test-only seams; f is
//                                         a JSON file (NetRun below); prints the finished run's
//                                         body, then one line per step output
//   tw_run_driver <workspace> drafts <f>  saves each definition of the JSON-lines file f as an
//                                         agent would ({"workflow": {...}, "publish": true}
//                                         also publishes it, "trash": true moves it to the
//                                         trash), so browser tests get a real board
//   tw_run_driver <workspace> board <n> <r>  saves and publishes n workflows "board-1" …
//                                         "board-n", runs the first once, and gives every
//                                         workflow r finished runs copied from that run, for
//                                         the board benchmark (bench/board_scale.mjs)
//   tw_run_driver <workspace> seal <vault> <first>  with a file vault in the folder <vault>:
//                                         declares and fills the credential "svc" and issues
//                                         the webhook of "hooked", <first> ("credential" or
//                                         "webhook") first; prints the token. With
//                                         TW_DRIVER_KILL_AFTER_KEY=1 the process kills itself
//                                         right after the master key reaches the vault
//   tw_run_driver <workspace> sealed <vault>  opens the workspace and prints one JSON line:
//                                         the credential's secret and the webhook's token as
//                                         they read back, or "absent"
//   tw_run_driver <workspace> timers <n>  publishes n workflows "tick-1" … "tick-n", each with
//                                         a daily timer at 09:00 UTC
//   tw_run_driver <workspace> tick <t>    one timer tick for the minute of <t> (seconds since
//                                         the epoch); prints "ticking" before it, "ticked"
//                                         after it and "done" once the store has closed
//
// Workflow i writes crash-i-a.json, reads it back, computes in a code step, writes crash-i-b.md
// and crash-i-c.json. Code steps run in workers started from the program named by TW_BINARY.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "../unit/timers/timers_peer.h"
#include "base/token.h"
#include "engine/code/code.h"
#include "engine/net/test_hooks.h"
#include "local/key_session.h"
#include "local/store.h"

namespace {

using namespace tw;
using namespace tw::local;

std::string workflowJson(int i) {
  const std::string n = std::to_string(i);
  const std::string p = "crash-" + n;
  return R"({"id":")" + p + R"(","name":")" + p + R"(","trigger":"manual",
    "inputs":[{"key":"n","label":"序号","type":"number"},
              {"key":"markdown","label":"正文","type":"multiline"}],
    "nodes":[{"id":"a","name":"a","kind":"write_json","path":")" +
         p + R"(-a.json","next":"r"},
             {"id":"r","name":"r","kind":"read_json","path":")" +
         p + R"(-a.json","next":"x"},
             {"id":"x","name":"x","kind":"code","next":"b",
              "code":"function run(i) { return { ...i, doubled: i.n * 2 }; }"},
             {"id":"b","name":"b","kind":"write_markdown","path":")" +
         p + R"(-b.md","next":"c"},
             {"id":"c","name":"c","kind":"write_json","path":")" +
         p + R"(-c.json","next":"e"},
             {"id":"e","name":"e","kind":"end"}]})";
}

Result<std::shared_ptr<Store>> openStore(const std::string& folder) {
  // The killed predecessor's lock goes with its process; allow the kernel a moment.
  for (int attempt = 0;; ++attempt) {
    auto store = OpenWithVault(folder, std::make_shared<platform::MemoryVault>());
    if (store || attempt == 50) return store;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Rows of one text column.
Result<std::vector<std::string>> column(Db& db, const char* sql) {
  std::vector<std::string> out;
  Stmt st = TRY(db.prepare(sql));
  while (TRY(st.step())) out.push_back(st.text(0));
  return out;
}

Status setup(const std::string& folder, int n) {
  Db db = TRY(Db::open(folder + "/tarnwheel.sqlite"));
  TRY_STATUS(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"));
  Tx tx = TRY(db.begin());
  for (int i = 1; i <= n; ++i) {
    const std::string id = "crash-" + std::to_string(i);
    const std::string body = workflowJson(i);
    TRY(db.run("INSERT OR REPLACE INTO revisions (flow, version, body) VALUES (?, 1, ?)", id,
               std::string_view(body)));
    TRY(db.run("INSERT OR REPLACE INTO workflows (id, published) VALUES (?, 1)", id));
  }
  return tx.commit();
}

int work(const std::string& folder) {
  auto opened = openStore(folder);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  Store& store = **opened;
  // Work in the store's own database handle: the test program is the only user.
  auto stopped = [&]() -> Result<std::vector<std::string>> {
    Db db = TRY(Db::open(folder + "/tarnwheel.sqlite"));
    return column(db,
                  "SELECT id FROM runs WHERE json_extract(body, '$.status') IN "
                  "('failed', 'interrupted') ORDER BY rowid");
  }();
  if (!stopped) {
    std::fprintf(stderr, "read: %s\n", stopped.error().message().c_str());
    return 1;
  }
  for (const auto& id : *stopped) {
    if (auto r = store.Resume(id); !r) {
      std::fprintf(stderr, "resume %s: %s\n", id.c_str(), r.error().message().c_str());
      return 1;
    }
  }
  auto idle = [&]() -> Result<std::vector<std::string>> {
    Db db = TRY(Db::open(folder + "/tarnwheel.sqlite"));
    return column(db,
                  "SELECT w.id FROM workflows w WHERE w.published > 0 AND NOT EXISTS "
                  "(SELECT 1 FROM runs r WHERE r.flow = w.id) ORDER BY w.id");
  }();
  if (!idle) return 1;
  for (const auto& flow : *idle) {
    ManualStart start;
    const std::string n = flow.substr(flow.find('-') + 1);
    start.inputs["n"] = json::RawJson{n};
    start.inputs["markdown"] = json::RawJson{json::quote("# 运行 " + n + "\n")};
    if (auto r = store.StartManual(flow, start); !r) {
      std::fprintf(stderr, "start %s: %s\n", flow.c_str(), r.error().message().c_str());
      return 1;
    }
  }
  for (;;) {
    Db db = *Db::open(folder + "/tarnwheel.sqlite");
    auto statuses = column(db, "SELECT json_extract(body, '$.status') FROM runs");
    if (!statuses) return 1;
    bool running = false, other = false;
    for (const auto& s : *statuses) {
      running = running || s == "running";
      other = other || (s != "running" && s != "succeeded");
    }
    if (!running) {
      std::printf(other ? "unfinished\n" : "done\n");
      std::fflush(stdout);
      return other ? 2 : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct SavedDraft {
  json::RawJson workflow;
  bool publish = false;
  bool trash = false;
};
BOOST_DESCRIBE_STRUCT(SavedDraft, (), (workflow, publish, trash))

Status drafts(const std::string& folder, const std::string& file) {
  std::ifstream in(file);
  if (!in) return fail("cannot read " + file);
  auto store = TRY(openStore(folder));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    SavedDraft entry;
    TRY_STATUS(json::decode(line, entry, {.refuseUnknown = true}));
    engine::Workflow w = TRY(engine::decodeWorkflow(entry.workflow.text));
    const std::int64_t version = TRY(store->Draft(w));
    if (entry.publish) TRY_STATUS(store->Publish(w.id, version));
    if (entry.trash)
      TRY_STATUS(
          store->DeleteWorkflow(w.id, entry.publish ? version : 0, entry.publish ? 0 : version));
  }
  store->Close();
  return ok();
}

// Names, descriptions and tags vary so that sorting, search and the tag list have work to do.
std::string boardWorkflowJson(int i) {
  static const char* const words[] = {"订单", "论文", "库存", "日报",
                                      "同步", "清理", "汇总", "提醒"};
  const std::string n = std::to_string(i);
  const std::string word = words[i % 8];
  return R"({"id":"board-)" + n + R"(","name":")" + word + " 工作流 " + n +
         R"(","description":"第 )" + n + R"( 个工作流：读取、整理并保存)" + word +
         R"(数据。","tags":[")" + word + R"(","组 )" + std::to_string(i % 13) +
         R"("],"trigger":"manual","nodes":[)"
         R"({"id":"save","name":"保存)" +
         word + R"(","kind":"write_json","path":"board-)" + n +
         R"(.json","next":"done"},{"id":"done","name":"完成","kind":"end"}]})";
}

Status board(const std::string& folder, int n, int runs) {
  auto store = TRY(openStore(folder));
  for (int i = 1; i <= n; ++i) {
    engine::Workflow w = TRY(engine::decodeWorkflow(boardWorkflowJson(i)));
    const std::int64_t version = TRY(store->Draft(w));
    TRY_STATUS(store->Publish(w.id, version));
  }
  std::string first;
  if (runs > 0 && n > 0) {
    local::Run run = TRY(store->StartManual("board-1", ManualStart{}));
    first = run.id;
    while (run.status == "running") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      run = TRY(store->RunDetail(first));
    }
  }
  store->Close();
  if (first.empty()) return ok();
  // The copies are fixture rows for the benchmark only: one real run, many times over.
  Db db = TRY(Db::open(folder + "/tarnwheel.sqlite"));
  TRY_STATUS(db.exec("PRAGMA synchronous=OFF;"));
  Tx tx = TRY(db.begin());
  for (int i = 1; i <= n; ++i) {
    const std::string flow = "board-" + std::to_string(i);
    for (int r = i == 1 ? 1 : 0; r < runs; ++r) {
      const std::string id = Token().substr(0, 24);
      TRY(
          db.run("INSERT INTO runs (id, flow, body) SELECT ?1, ?2, "
                 "json_set(body, '$.id', ?1, '$.workflowId', ?2) FROM runs WHERE id = ?3",
                 id, flow, first));
    }
  }
  return tx.commit();
}

int report(const std::string& folder) {
  auto db = Db::open(folder + "/tarnwheel.sqlite");
  if (!db) return 1;
  auto bodies = column(*db, "SELECT body FROM runs ORDER BY rowid");
  if (!bodies) return 1;
  for (const auto& b : *bodies) std::printf("%s\n", b.c_str());
  // Copies and outputs, to check that nothing was stored twice.
  auto artifacts = column(*db, "SELECT run || ' ' || name FROM artifacts ORDER BY run, name");
  auto outputs = column(*db, "SELECT run || ' ' || node FROM step_outputs ORDER BY run, node");
  if (!artifacts || !outputs) return 1;
  for (const auto& a : *artifacts) std::printf("artifact %s\n", a.c_str());
  for (const auto& o : *outputs) std::printf("output %s\n", o.c_str());
  return 0;
}

#ifdef TW_TEST_HOOKS
// A credential slot to declare and fill before the run.
struct NetCredential {
  local::CredentialSpec spec;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(NetCredential, (), (spec, value))

// What the net command reads: where the public test names point, the credentials, and the
// workflow to run.
struct NetRun {
  std::map<std::string, std::vector<std::string>> names;  // public name -> addresses
  std::int64_t connectPort = 0;                           // the local server behind them
  std::string caFile;
  std::string arxivConnectTo;  // "export.arxiv.org:443:127.0.0.1:port"
  std::int64_t arxivSpacingMs = 0;
  std::vector<NetCredential> credentials;
  json::RawJson workflow;
};
BOOST_DESCRIBE_STRUCT(NetRun, (),
                      (names, connectPort, caFile, arxivConnectTo, arxivSpacingMs, credentials,
                       workflow))
TW_JSON_OMITEMPTY(NetRun, credentials)

int netRun(const std::string& folder, const std::string& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  NetRun cfg;
  if (auto st = json::decode(text, cfg, {.refuseUnknown = true}); !st) {
    std::fprintf(stderr, "config: %s\n", st.error().message().c_str());
    return 1;
  }
  engine::net::testing::PublicNetwork pub;
  pub.names = cfg.names;
  pub.connectPort = static_cast<std::uint16_t>(cfg.connectPort);
  pub.caFile = cfg.caFile;
  engine::net::testing::setPublicNetwork(pub);
  engine::net::testing::ArxivNetwork ax;
  ax.connectTo = cfg.arxivConnectTo;
  ax.caFile = cfg.caFile;
  ax.spacing = std::chrono::milliseconds(cfg.arxivSpacingMs);
  engine::net::testing::setArxivNetwork(ax);

  auto go = [&]() -> Result<std::string> {
    auto store = TRY(openStore(folder));
    for (const auto& c : cfg.credentials) {
      TRY(store->EnsureCredential(c.spec));
      TRY_STATUS(store->SetCredential(c.spec.id, c.value));
    }
    engine::Workflow w = TRY(engine::decodeWorkflow(cfg.workflow.text));
    const std::int64_t version = TRY(store->Draft(w));
    TRY_STATUS(store->Publish(w.id, version));
    local::Run r = TRY(store->Start(w.id));
    while (r.status == "running") {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r = TRY(store->RunDetail(r.id));
    }
    std::string out = json::encode(r) + "\n";
    for (const auto& n : r.nodes) {
      if (auto o = store->StepOutput(r.id, n.id)) out += n.id + " " + o->text + "\n";
    }
    store->Close();
    return out;
  };
  auto out = go();
  if (!out) {
    std::fprintf(stderr, "net: %s\n", out.error().message().c_str());
    return 1;
  }
  std::fputs(out->c_str(), stdout);
  return 0;
}
#else
int netRun(const std::string&, const std::string&) {
  std::fprintf(stderr, "net: built without test hooks\n");
  return 64;
}
#endif

// ---- sealed secrets and a crash right after the master key is written ----

constexpr const char* kSealedSecret = "driver-secret-0123456789";

// The file vault, killing the process right after the master key's write when asked to.
class KillingVault : public platform::CredentialVault {
 public:
  KillingVault(std::shared_ptr<platform::FileVault> inner, bool kill)
      : inner_(std::move(inner)), kill_(kill) {}
  std::string_view kind() const override { return inner_->kind(); }
  Result<bool> Has(std::string_view scope, std::string_view account) override {
    return inner_->Has(scope, account);
  }
  Result<std::string> Read(std::string_view scope, std::string_view account) override {
    return inner_->Read(scope, account);
  }
  Status Write(std::string_view scope, std::string_view account, std::string_view value) override {
    Status st = inner_->Write(scope, account, value);
    if (st && kill_ && account == kMasterKeyAccount) std::raise(SIGKILL);
    return st;
  }

 private:
  std::shared_ptr<platform::FileVault> inner_;
  bool kill_;
};

Result<std::shared_ptr<Store>> openSealing(const std::string& folder, const std::string& vault,
                                           bool kill) {
  auto v = std::make_shared<KillingVault>(std::make_shared<platform::FileVault>(vault), kill);
  for (int attempt = 0;; ++attempt) {
    auto store = OpenWithVault(folder, v);
    if (store || attempt == 50) return store;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status seal(const std::string& folder, const std::string& vault, const std::string& first) {
  const char* killEnv = std::getenv("TW_DRIVER_KILL_AFTER_KEY");
  auto store = TRY(openSealing(folder, vault, killEnv && std::string(killEnv) == "1"));
  {
    Db db = TRY(Db::open(folder + "/tarnwheel.sqlite"));
    const std::string body =
        R"({"id":"hooked","name":"hooked","trigger":"webhook","nodes":[{"id":"e","name":"e","kind":"end"}]})";
    TRY(db.run("INSERT OR IGNORE INTO revisions (flow, version, body) VALUES ('hooked', 1, ?)",
               std::string_view(body)));
    TRY(db.run("INSERT OR IGNORE INTO workflows (id, published) VALUES ('hooked', 1)"));
    TRY(db.run("INSERT OR IGNORE INTO workflow_numbers (flow) VALUES ('hooked')"));
  }
  auto credential = [&]() -> Status {
    CredentialSpec spec{.id = "svc",
                        .name = "Service",
                        .origin = "https://api.github.com",
                        .header = "Authorization",
                        .scheme = "bearer"};
    TRY(store->EnsureCredential(spec));
    return store->SetCredential("svc", kSealedSecret);
  };
  std::string token;
  auto webhook = [&]() -> Status {
    token = TRY(store->IssueWebhook("hooked", 1));
    return ok();
  };
  if (first == "webhook") {
    TRY_STATUS(webhook());
    TRY_STATUS(credential());
  } else {
    TRY_STATUS(credential());
    TRY_STATUS(webhook());
  }
  store->Close();
  std::printf("%s\n", token.c_str());
  return ok();
}

Status sealed(const std::string& folder, const std::string& vault) {
  auto store = TRY(openSealing(folder, vault, false));
  std::string secret = "absent", token = "absent";
  if (auto v = store->CredentialValue("svc"))
    secret = v->secret;
  else if (!v.error().is(ErrNotFound) && !v.error().is(ErrCredentialMissing))
    return fail(v.error());
  if (auto t = store->WebhookToken("hooked", 1))
    token = *t;
  else if (!t.error().is(ErrConflict))
    return fail(t.error());
  store->Close();
  std::printf("{\"secret\":%s,\"token\":%s}\n", json::quote(secret).c_str(),
              json::quote(token).c_str());
  return ok();
}

// ---- timer ticks ----

Status timerSetup(const std::string& folder, int n) {
  auto store = TRY(openStore(folder));
  {
    Db db = TRY(Db::open(folder + "/tarnwheel.sqlite"));
    Tx tx = TRY(db.begin());
    for (int i = 1; i <= n; ++i) {
      const std::string id = "tick-" + std::to_string(i);
      const std::string body =
          R"({"id":")" + id + R"(","name":")" + id +
          R"(","trigger":"manual","nodes":[{"id":"e","name":"e","kind":"end"}]})";
      TRY(db.run("INSERT INTO revisions (flow, version, body) VALUES (?, 1, ?)", id,
                 std::string_view(body)));
      TRY(db.run("INSERT INTO workflows (id, published) VALUES (?, 1)", id));
      TRY(db.run("INSERT INTO workflow_numbers (flow) VALUES (?)", id));
    }
    TRY_STATUS(tx.commit());
  }
  TimerPlan plan;
  plan.mode = std::string(kModeDaily);
  plan.time = "09:00";
  plan.timezone = "UTC";
  // Set the evening before the ticked morning.
  const auto before = std::chrono::system_clock::time_point(std::chrono::seconds(1767560400));
  for (int i = 1; i <= n; ++i)
    TRY_STATUS(store->SetTimer("tick-" + std::to_string(i), 1, 0, plan, before));
  store->Close();
  return ok();
}

Status tick(const std::string& folder, long long seconds) {
  auto store = TRY(openStore(folder));
  std::printf("ticking\n");
  std::fflush(stdout);
  TRY_STATUS(TimersTestPeer::timers(*store).startDueSchedules(
      std::chrono::system_clock::time_point(std::chrono::seconds(seconds))));
  std::printf("ticked\n");
  std::fflush(stdout);
  store->Close();
  std::printf("done\n");
  return ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: tw_run_driver <workspace> setup <n> | work | report | drafts <file> | net "
                 "<file> | board <n> <runs> | seal <vault> <first> | sealed <vault> | timers <n> | "
                 "tick <t>\n");
    return 64;
  }
  const std::string folder = argv[1];
  if (const char* program = std::getenv("TW_BINARY")) {
    auto settings = engine::codeWorkerSettings();
    settings.executable = program;
    engine::setCodeWorkerSettings(settings);
  }
  const std::string command = argv[2];
  if (command == "setup" && argc == 4) {
    // Opening once creates the schema.
    if (auto s = openStore(folder); !s) {
      std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
      return 1;
    }
    if (auto st = setup(folder, std::stoi(argv[3])); !st) {
      std::fprintf(stderr, "setup: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (command == "work") return work(folder);
  if (command == "report") return report(folder);
  if (command == "net" && argc == 4) return netRun(folder, argv[3]);
  if (command == "board" && argc == 5) {
    if (auto st = board(folder, std::stoi(argv[3]), std::stoi(argv[4])); !st) {
      std::fprintf(stderr, "board: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  auto finish = [](const char* what, const Status& st) {
    if (st) return 0;
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    return 1;
  };
  if (command == "seal" && argc == 5) return finish("seal", seal(folder, argv[3], argv[4]));
  if (command == "sealed" && argc == 4) return finish("sealed", sealed(folder, argv[3]));
  if (command == "timers" && argc == 4)
    return finish("timers", timerSetup(folder, std::stoi(argv[3])));
  if (command == "tick" && argc == 4) return finish("tick", tick(folder, std::stoll(argv[3])));
  if (command == "drafts" && argc == 4) {
    if (auto st = drafts(folder, argv[3]); !st) {
      std::fprintf(stderr, "drafts: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  return 64;
}
