// Run bodies this program cannot decode: the workspace still opens, and such a run can be read,
// stopped and dismissed while its stored body stays exactly as it was.
#include <gtest/gtest.h>

#include <string>

#include "runs_fixture.h"

namespace tw::local {
namespace {

TEST(RunRecord, DismissalTextMatchesTheEncoding) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db) << db.error().message();
  RunRecord plain;
  plain.id = "r1";
  plain.workflowId = "flow";
  plain.version = 3;
  plain.status = "failed";
  plain.updatedAt = "2026-01-02T03:04:05Z";
  RunRecord full = plain;  // every member that is left out while empty, present
  full.needsWorkspaceUnlock = true;
  full.missingCredentials = {"gh"};
  full.source = "manual";
  full.error = "出错";
  full.steps = {Step{"a", "failed", "出错", "2026-01-02T03:04:05Z"}};
  full.output = json::RawJson{R"({"x":1})"};
  full.files = {"out.json"};
  full.writing = true;
  full.manualMail = true;
  full.mailPending = true;
  for (const RunRecord& r : {plain, full}) {
    RunRecord dismissed = r;
    dismissed.ignored = true;
    auto st = db->prepare("SELECT " + std::string(kDismissedBodySql) + " FROM (SELECT ? AS body)",
                          json::encode(r));
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->text(0), json::encode(dismissed));
  }
}

const char* const kSimple = R"({"id":"flow","name":"s","trigger":"manual",
  "nodes":[{"id":"a","name":"a","kind":"code","code":"function run(i){return i}",
  "next":"e"},{"id":"e","name":"e","kind":"end"}]})";

// Bodies SQLite reads as JSON but a run record cannot hold: steps that are not a list.
const char* const kLeftRunning =
    R"({"id":"bad1","workflowId":"flow","version":1,"status":"running","current":"a",)"
    R"("steps":{"a":1},"updatedAt":"2026-01-01T00:00:00Z","output":null,"nodes":[]})";
const char* const kStoredFailed =
    R"({"id":"bad2","workflowId":"flow","version":1,"status":"failed","current":"a",)"
    R"("steps":"x","updatedAt":"2026-01-01T00:00:01Z","error":"e","output":null,"nodes":[]})";

class UnreadableRunsTest : public StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openStore());
    ASSERT_NO_FATAL_FAILURE(publish("flow", 1, kSimple));
    for (auto [id, body] : {std::pair{"bad1", kLeftRunning}, std::pair{"bad2", kStoredFailed}}) {
      ASSERT_TRUE(Peer::db(*store).run("INSERT INTO runs (id, flow, body) VALUES (?, 'flow', ?)",
                                       id, std::string_view(body)));
    }
  }

  std::string storedBody(const std::string& id) {
    auto st = Peer::db(*store).prepare("SELECT body FROM runs WHERE id = ?", id);
    EXPECT_TRUE(st && st->step().value_or(false));
    return st ? st->text(0) : std::string();
  }

  std::int64_t pendingOnBoard() {
    auto cards = store->BoardCards();
    EXPECT_TRUE(cards);
    for (const Card& c : cards ? *cards : std::vector<Card>{}) {
      if (c.revision->workflow.id == "flow") return c.pendingCount;
    }
    ADD_FAILURE() << "no card";
    return -1;
  }
};

TEST_F(UnreadableRunsTest, OpenReadStopAndDismissKeepTheStoredBody) {
  ::testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(openStore());  // one body is stored as running: crash repair skips it
  const std::string firstLog = ::testing::internal::GetCapturedStderr();
  const std::string line = "无法读取运行 bad1 ";
  EXPECT_NE(firstLog.find(line), std::string::npos) << firstLog;
  EXPECT_EQ(firstLog.find(line), firstLog.rfind(line)) << "logged once: " << firstLog;

  // Every read shows both as failed with the note.
  for (const char* id : {"bad1", "bad2"}) {
    auto detail = store->RunDetail(id);
    ASSERT_TRUE(detail) << detail.error().message();
    EXPECT_EQ(detail->status, "failed");
    EXPECT_EQ(detail->error, kUnreadableRunNote);
    EXPECT_EQ(detail->version, 1);
  }
  auto page = store->History("flow", 1, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->runs.size(), 2u);
  for (const RunSummary& s : page->runs) {
    EXPECT_EQ(s.status, "failed") << s.id;
    EXPECT_EQ(s.note, kUnreadableRunNote) << s.id;
  }
  auto pending = store->PendingRuns("flow");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ(pendingOnBoard(), 2);
  auto cards = store->BoardCards();
  ASSERT_TRUE(cards);
  std::string shown;
  for (const Card& c : *cards) {
    for (const auto& body : c.runs) shown += body.text;
  }
  EXPECT_EQ(shown.find(R"("status":"running")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(std::string(kUnreadableRunNote)), std::string::npos) << shown;

  // It cannot be resumed, but it can be stopped and dismissed.
  EXPECT_TRUE(store->Resume("bad1").error().is(ErrConflict));
  auto ended = store->Stop("bad1", "failed");
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->status, "ended");
  EXPECT_EQ(store->RunDetail("bad1")->status, "ended");
  pending = store->PendingRuns("flow");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  const PendingRunSummary seen = pending->front();
  EXPECT_EQ(seen.id, "bad2");
  auto dismissed = store->IgnorePendingRuns({{seen.id, seen.status, seen.updatedAt}});
  ASSERT_TRUE(dismissed) << dismissed.error().message();
  EXPECT_EQ(*dismissed, 1);
  EXPECT_TRUE(store->PendingRuns("flow")->empty());
  EXPECT_EQ(pendingOnBoard(), 0);
  EXPECT_TRUE(store->RunDetail("bad2")->ignored);

  // The stored bodies are untouched, and all of it holds after another open, logged no more.
  EXPECT_EQ(storedBody("bad1"), kLeftRunning);
  EXPECT_EQ(storedBody("bad2"), kStoredFailed);
  ::testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(openStore());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("无法读取运行"), std::string::npos);
  EXPECT_EQ(store->RunDetail("bad1")->status, "ended");
  EXPECT_TRUE(store->RunDetail("bad2")->ignored);
  // A body that claims to be running does not keep the workflow out of the trash.
  EXPECT_TRUE(store->DeleteWorkflow("flow", 1, 0));
}

}  // namespace
}  // namespace tw::local
