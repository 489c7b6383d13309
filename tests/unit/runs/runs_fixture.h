#pragma once
// A store opened on a temporary folder, with workflows published straight into its tables and
// waits for a run's worker to finish.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../../support/temp_dir.h"
#include "local/store.h"
#include "runs_peer.h"

namespace tw::local {

using RunRecord = local::Run;  // gtest fixtures have a Run() of their own

class StoreTest : public ::testing::Test {
 protected:
  using Peer = RunsTestPeer;

  // Closes any open store and opens the folder again; wrap in ASSERT_NO_FATAL_FAILURE.
  void openStore() {
    store.reset();
    auto opened = OpenWithVault(dir.path(), std::make_shared<platform::MemoryVault>());
    ASSERT_TRUE(opened) << opened.error().message();
    store = *opened;
  }

  // The store goes before the derived fixture's members its workers and step engine use.
  void TearDown() override { store.reset(); }

  // Saves `body` as revision `version` of its workflow and publishes it.
  void publish(const std::string& flow, std::int64_t version, const std::string& body) {
    Db& db = Peer::db(*store);
    ASSERT_TRUE(db.run("INSERT INTO revisions (flow, version, body) VALUES (?, ?, ?)", flow,
                       version, std::string_view(body)));
    ASSERT_TRUE(
        db.run("INSERT INTO workflows (id, published) VALUES (?, ?) "
               "ON CONFLICT(id) DO UPDATE SET published = excluded.published",
               flow, version));
    ASSERT_TRUE(db.run("INSERT OR IGNORE INTO workflow_numbers (flow) VALUES (?)", flow));
  }

  // Waits up to `settleLimit` for the run to have no worker, then reads it.
  RunRecord waitIdle(const std::string& runId) {
    waitForNoWorker(runId);
    return detail(runId);
  }

  // waitIdle, and the worker must really have gone.
  RunRecord settle(const std::string& runId) {
    EXPECT_TRUE(waitForNoWorker(runId));
    return detail(runId);
  }

 private:
  bool waitForNoWorker(const std::string& runId) {
    auto until = std::chrono::steady_clock::now() + settleLimit;
    while (Peer::hasWorker(*store, runId) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return !Peer::hasWorker(*store, runId);
  }

  RunRecord detail(const std::string& runId) {
    auto r = store->RunDetail(runId);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RunRecord{};
  }

 protected:
  std::chrono::milliseconds settleLimit{std::chrono::seconds(10)};
  tw::testing::TempDir dir;
  std::shared_ptr<Store> store;
};

}  // namespace tw::local
