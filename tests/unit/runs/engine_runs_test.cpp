// Runs through the real step dispatcher and code worker.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/code/code.h"
#include "runs_fixture.h"

namespace tw::local {
namespace {

using namespace std::chrono_literals;

class EngineRunsTest : public StoreTest {
 protected:
  void SetUp() override {
    auto settings = engine::codeWorkerSettings();
    settings.executable = TW_BINARY;  // the program's worker switch
    engine::setCodeWorkerSettings(settings);
    openStore();
  }
};

TEST_F(EngineRunsTest, StoppingDuringACodeStepKillsTheWorkerAndInterrupts) {
  publish("loop", 1, R"({"id":"loop","name":"l","trigger":"manual",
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

// The seeded sample, once published, finds the two low-stock items and writes restock.json.
TEST_F(EngineRunsTest, PublishedSampleWritesTheRestockList) {
  ASSERT_TRUE(store->Publish("inventory", 1));
  auto started = store->Start("inventory");
  ASSERT_TRUE(started) << started.error().message();
  RunRecord r = settle(started->id);
  ASSERT_EQ(r.status, "succeeded") << r.error;
  std::ifstream in(store->Folder + "/restock.json");
  const std::string written{std::istreambuf_iterator<char>(in), {}};
  auto tree = json::parseTree(written);
  ASSERT_TRUE(tree) << written;
  const json::Tree* items = tree->find("items");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->items.size(), 2u) << written;
  EXPECT_EQ(items->items[0].find("name")->text, "手冲滤纸");
  EXPECT_EQ(items->items[1].find("name")->text, "咖啡豆");
  EXPECT_EQ(*store->Artifact(r.id, "restock.json"), written);
  EXPECT_EQ(r.files, std::vector<std::string>{"restock.json"});
  std::vector<std::string> log;
  for (const auto& s : r.steps) log.push_back(s.nodeId + " " + s.message);
  EXPECT_EQ(log, (std::vector<std::string>{"read 已读取 inventory.json", "filter 已完成计算",
                                           "check 条件成立，沿「是」继续",
                                           "write 已写入 restock.json", "done 流程执行完成"}));
}

}  // namespace
}  // namespace tw::local
