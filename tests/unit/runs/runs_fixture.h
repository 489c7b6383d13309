#pragma once
// A store opened on a temporary folder, workflows published through drafts, and waits for a
// run's worker to finish.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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

  // Saves `body` as a draft and publishes it, as a user does; the draft must get `version`.
  void publish(const std::string& flow, std::int64_t version, const std::string& body) {
    auto w = engine::decodeWorkflow(body);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_EQ(w->id, flow);
    auto saved = store->Draft(*w);
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_EQ(*saved, version);
    auto published = store->Publish(flow, version);
    ASSERT_TRUE(published) << published.error().message();
  }

  // publish for a definition that names credentials, which no draft accepts until credential
  // slots exist: the same definition checks, then the rows a publish writes. The definition is
  // saved under `flow`.
  void publishNamingCredentials(const std::string& flow, std::int64_t version,
                                const std::string& body) {
    auto w = engine::decodeWorkflow(body);
    ASSERT_TRUE(w) << w.error().message();
    w->id = flow;
    auto valid = ValidateDraftDefinition(*w);
    ASSERT_TRUE(valid) << valid.error().message();
    auto stored = Peer::publishUnchecked(*store, *w, version);
    ASSERT_TRUE(stored) << stored.error().message();
  }

  // Waits for the run's worker to end, then reads the run.
  RunRecord waitIdle(const std::string& runId) {
    Peer::waitNoWorker(*store, runId);
    return detail(runId);
  }

  // The same; kept for the tests that read as "the run settles".
  RunRecord settle(const std::string& runId) { return waitIdle(runId); }

 private:
  RunRecord detail(const std::string& runId) {
    auto r = store->RunDetail(runId);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RunRecord{};
  }

 protected:
  tw::testing::TempDir dir;
  std::shared_ptr<Store> store;
};

}  // namespace tw::local
