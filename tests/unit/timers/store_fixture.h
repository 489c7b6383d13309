#pragma once
// A store on a temporary folder with workflows published straight into its tables.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../support/temp_dir.h"
#include "local/store.h"
#include "timers_peer.h"

namespace tw::local {

class TimerStoreTest : public ::testing::Test {
 protected:
  using Peer = TimersTestPeer;

  void SetUp() override {
    auto opened = OpenWithVault(dir.path(), vault);
    ASSERT_TRUE(opened) << opened.error().message();
    store = *opened;
  }
  void TearDown() override { store.reset(); }

  Db& db() { return Peer::db(*store); }

  // Saves `body` as revision `version` of `flow` and publishes it.
  void publish(const std::string& flow, std::int64_t version, const std::string& body) {
    ASSERT_TRUE(db().run("INSERT INTO revisions (flow, version, body) VALUES (?, ?, ?)", flow,
                         version, std::string_view(body)));
    ASSERT_TRUE(db().run("INSERT INTO workflows (id, published) VALUES (?, ?) "
                         "ON CONFLICT(id) DO UPDATE SET published = excluded.published",
                         flow, version));
    ASSERT_TRUE(db().run("INSERT OR IGNORE INTO workflow_numbers (flow) VALUES (?)", flow));
  }

  std::int64_t count(const std::string& sql) {
    auto st = db().prepare(sql);
    EXPECT_TRUE(st);
    if (!st || !*st->step()) return -1;
    return st->int64(0);
  }
  std::string text(const std::string& sql) {
    auto st = db().prepare(sql);
    EXPECT_TRUE(st);
    if (!st) return "?";
    auto row = st->step();
    return row && *row ? st->text(0) : std::string();
  }

  // Waits for every run worker of the store to end (runs of end-only workflows are quick).
  void settle() {
    for (int i = 0; i < 5000; ++i) {
      // The IDs first: the statement holds the connection, which a worker holding mu may wait
      // for, so mu is taken only after it is gone.
      std::vector<std::string> ids;
      {
        auto st = db().prepare("SELECT id FROM runs");
        while (st && *st->step()) ids.push_back(st->text(0));
      }
      bool busy = false;
      for (const auto& id : ids)
        if (Peer::hasWorker(*store, id)) busy = true;
      if (!busy) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "run workers did not end";
  }

  tw::testing::TempDir dir;
  std::shared_ptr<platform::MemoryVault> vault = std::make_shared<platform::MemoryVault>();
  std::shared_ptr<Store> store;
};

// A definition whose only step ends the run, with optional declared inputs and schedule.
inline std::string definition(const std::string& id, const std::string& extra = "",
                              const std::string& firstKind = "end") {
  std::string first = firstKind == "end"
                          ? R"({"id":"a","name":"A","kind":"end"})"
                          : R"({"id":"a","name":"A","kind":")" + firstKind +
                                R"(","next":"z"},{"id":"z","name":"Z","kind":"end"})";
  return R"({"id":")" + id + R"(","name":")" + id + R"(","trigger":"manual")" +
         (extra.empty() ? "" : "," + extra) + R"(,"nodes":[)" + first + "]}";
}

}  // namespace tw::local
