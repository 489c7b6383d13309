// Runs through the real step dispatcher and code worker.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../../support/temp_dir.h"
#include "engine/code/code.h"
#include "local/store.h"
#include "runs_peer.h"

namespace tw::local {
namespace {

using namespace std::chrono_literals;
using Peer = RunsTestPeer;
using RunRecord = local::Run;

class EngineRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = engine::codeWorkerSettings();
    settings.executable = TW_BINARY;  // the program's worker switch
    engine::setCodeWorkerSettings(settings);
    auto opened = OpenWithVault(dir.path(), std::make_shared<platform::MemoryVault>());
    ASSERT_TRUE(opened) << opened.error().message();
    store = *opened;
  }

  void publish(const std::string& flow, const std::string& body) {
    Db& db = Peer::db(*store);
    ASSERT_TRUE(db.run("INSERT INTO revisions (flow, version, body) VALUES (?, 1, ?)", flow,
                       std::string_view(body)));
    ASSERT_TRUE(db.run("INSERT INTO workflows (id, published) VALUES (?, 1)", flow));
  }

  RunRecord settle(const std::string& runId, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Peer::hasWorker(*store, runId) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(Peer::hasWorker(*store, runId));
    auto r = store->RunDetail(runId);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RunRecord{};
  }

  tw::testing::TempDir dir;
  std::shared_ptr<Store> store;
};

TEST_F(EngineRunsTest, StoppingDuringACodeStepKillsTheWorkerAndInterrupts) {
  publish("loop", R"({"id":"loop","name":"l","trigger":"manual",
    "nodes":[{"id":"spin","name":"s","kind":"code","next":"e",
              "code":"function run(i) { for (;;) {} }"},
             {"id":"e","name":"e","kind":"end"}]})");
  auto started = store->Start("loop");
  ASSERT_TRUE(started) << started.error().message();
  auto until = std::chrono::steady_clock::now() + 30s;
  while (engine::codeSlotStats().busy == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(engine::codeSlotStats().busy, 1);
  std::this_thread::sleep_for(200ms);  // well inside run()

  ASSERT_TRUE(store->Stop(started->id, "running"));
  RunRecord r = settle(started->id);
  EXPECT_EQ(r.status, "interrupted");
  EXPECT_EQ(r.error, "已保留完成的步骤。可以稍后继续，也可以结束本次运行。");
  EXPECT_TRUE(r.steps.empty());
  EXPECT_EQ(engine::codeSlotStats().busy, 0);  // the worker was killed and reaped
}

// The sample inventory workflow: read, pick the low-stock items in code, write restock.json.
TEST_F(EngineRunsTest, InventoryRunWritesTheLowStockItems) {
  std::ofstream(store->Folder + "/inventory.json")
      << R"({"items":[{"name":"纸巾","stock":2,"min":5},{"name":"咖啡","stock":9,"min":3},)"
         R"({"name":"牛奶","stock":0,"min":4}]})";
  publish("inv", R"({"id":"inv","name":"库存","trigger":"manual",
    "nodes":[{"id":"read","name":"读取","kind":"read_json","path":"inventory.json","next":"pick"},
             {"id":"pick","name":"筛选","kind":"code","next":"write",
              "code":"function run(input: any) { return { items: input.items.filter((i: any) => i.stock < i.min) }; }"},
             {"id":"write","name":"写入","kind":"write_json","path":"restock.json","next":"done"},
             {"id":"done","name":"完成","kind":"end"}]})");
  auto started = store->Start("inv");
  ASSERT_TRUE(started) << started.error().message();
  RunRecord r = settle(started->id);
  ASSERT_EQ(r.status, "succeeded") << r.error;
  const std::string want =
      R"({"items":[{"name":"纸巾","stock":2,"min":5},{"name":"牛奶","stock":0,"min":4}]})";
  std::ifstream in(store->Folder + "/restock.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), want);
  EXPECT_EQ(*store->Artifact(r.id, "restock.json"), want);
  EXPECT_EQ(r.steps[1].message, "已完成计算");
  EXPECT_EQ(r.steps[2].message, "已写入 restock.json");
}

}  // namespace
}  // namespace tw::local
