// Catalogue figures: the board of 1,000 published workflows with 20 runs each, and saving a
// 20-step draft (no code steps, so no compile checks) next to one bare fsynced commit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../tests/support/temp_dir.h"
#include "../tests/unit/local/store_peer.h"
#include "local/store.h"

namespace {

using namespace tw;

engine::Workflow twentySteps(const std::string& id) {
  engine::Workflow w;
  w.id = id;
  w.name = "工作流 " + id;
  w.description = "读取、筛选并写出结果";
  w.trigger = "manual";
  w.tags = std::vector<std::string>{"日报", " Daily  Report ", "daily report"};
  for (int i = 0; i < 19; ++i) {
    engine::Node n{.id = "s" + std::to_string(i),
                   .name = "步骤 " + std::to_string(i),
                   .next = "s" + std::to_string(i + 1)};
    switch (i % 3) {
      case 0:
        n.kind = "read_json";
        n.path = "in" + std::to_string(i) + ".json";
        break;
      case 1:
        n.kind = "public_json";
        n.url = "https://api.example.com/v1/items?page=" + std::to_string(i);
        break;
      default:
        n.kind = "write_json";
        n.path = "out" + std::to_string(i) + ".json";
        break;
    }
    w.nodes.push_back(n);
  }
  w.nodes.push_back(engine::Node{.id = "s19", .name = "完成", .kind = "end"});
  return w;
}

std::string runBody(const std::string& id, const std::string& flow, int version, const char* status,
                    const std::string& nodes) {
  return R"({"source":"manual","id":")" + id + R"(","workflowId":")" + flow + R"(","version":)" +
         std::to_string(version) + R"(,"status":")" + status +
         R"(","current":"","steps":[{"nodeId":"s0","status":"succeeded","message":"已读取",)"
         R"("at":"2025-03-01T08:15:30.5Z"}],"updatedAt":"2025-03-01T08:15:31Z",)"
         R"("output":{"items":[{"name":"手冲滤纸","stock":3}]},"nodes":)" +
         nodes + R"(,"files":["out2.json"]})";
}

struct Board {
  testing::TempDir tmp;
  std::shared_ptr<local::Store> store;
  Board() {
    store = local::OpenWithVault(tmp.path(), std::make_shared<platform::MemoryVault>()).value();
    local::Db& db = local::StoreTestPeer::db(*store);
    (void)db.exec("DELETE FROM workflows; DELETE FROM revisions; DELETE FROM workflow_numbers");
    auto tx = db.begin().value();
    const char* statuses[] = {"succeeded", "failed", "succeeded", "interrupted", "ended"};
    int run = 0;
    for (int i = 0; i < 1000; ++i) {
      const std::string id = "flow" + std::to_string(i);
      auto w = twentySteps(id);
      const std::string body = json::encode(w);
      const std::string nodes = json::encode(w.nodes);
      for (int v = 1; v <= 2; ++v) {
        (void)db.run("INSERT INTO revisions (flow, version, body) VALUES (?, ?, ?)", id, v, body);
      }
      (void)db.run("INSERT INTO workflows (id, published, draft) VALUES (?, 1, 2)", id);
      (void)db.run("INSERT INTO workflow_numbers (flow) VALUES (?)", id);
      for (int r = 0; r < 20; ++r) {
        const std::string rid = "run" + std::to_string(++run);
        (void)db.run("INSERT INTO runs (id, flow, body) VALUES (?, ?, ?)", rid, id,
                     runBody(rid, id, 1, statuses[r % 5], nodes));
      }
    }
    (void)tx.commit();
    if (const char* pragma = std::getenv("TW_BENCH_PRAGMA")) (void)db.exec(pragma);
  }
};

void BM_BoardCards1000x20(benchmark::State& state) {
  Board board;
  std::size_t runs = 0;
  for (auto _ : state) {
    auto cards = board.store->BoardCards();
    if (!cards || cards->size() != 1000) {
      std::fprintf(stderr, "%s\n",
                   cards ? std::to_string(cards->size()).c_str() : cards.error().message().c_str());
      state.SkipWithError("board listing failed");
      break;
    }
    runs = 0;
    for (const auto& c : *cards) runs += c.runs.size();
    benchmark::DoNotOptimize(cards);
  }
  state.counters["runs_shown"] = static_cast<double>(runs);
}
BENCHMARK(BM_BoardCards1000x20)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Draft20Steps(benchmark::State& state) {
  testing::TempDir tmp;
  auto store = local::OpenWithVault(tmp.path(), std::make_shared<platform::MemoryVault>()).value();
  const auto w = twentySteps("draft");
  for (auto _ : state) {
    if (!store->Draft(w)) {
      state.SkipWithError("draft refused");
      break;
    }
  }
}
BENCHMARK(BM_Draft20Steps)->Unit(benchmark::kMicrosecond);

// What one fsynced commit of a small row costs on this disk, for comparison.
void BM_BareCommit(benchmark::State& state) {
  testing::TempDir tmp;
  auto store = local::OpenWithVault(tmp.path(), std::make_shared<platform::MemoryVault>()).value();
  local::Db& db = local::StoreTestPeer::db(*store);
  (void)db.exec("CREATE TABLE scratch (k INTEGER PRIMARY KEY, v TEXT)");
  for (auto _ : state) {
    auto tx = db.begin().value();
    (void)db.run("INSERT INTO scratch (v) VALUES ('x')");
    (void)tx.commit();
  }
}
BENCHMARK(BM_BareCommit)->Unit(benchmark::kMicrosecond);

// The per-card share of the board: reading one 20-step revision back with its summaries.
void BM_DecodeRevision20Steps(benchmark::State& state) {
  const std::string body = json::encode(twentySteps("x"));
  for (auto _ : state) {
    auto w = engine::decodeWorkflow(body).value();
    benchmark::DoNotOptimize(engine::TriggerNotes(w));
    benchmark::DoNotOptimize(engine::Capabilities(w));
  }
}
BENCHMARK(BM_DecodeRevision20Steps)->Unit(benchmark::kMicrosecond);

void BM_Decode20Steps(benchmark::State& state) {
  const std::string body = json::encode(twentySteps("x"));
  for (auto _ : state) benchmark::DoNotOptimize(engine::decodeWorkflow(body).value());
}
BENCHMARK(BM_Decode20Steps)->Unit(benchmark::kMicrosecond);

// The console table as usual, remembering the board's figures for the summary line.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.benchmark_name().starts_with("BM_BoardCards1000x20") && !run.error_occurred &&
          run.iterations > 0) {
        boardWall = run.GetAdjustedRealTime();  // in the benchmark's unit, ms
        boardCpu = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double boardWall = -1, boardCpu = -1;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.boardWall >= 0) {
    std::printf("summary: BoardCards, 1,000 workflows x 20 runs | %.1f ms (CPU %.1f ms) | <= 25 ms\n",
                reporter.boardWall, reporter.boardCpu);
  }
  return 0;
}
