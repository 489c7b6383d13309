// Published workflows as agent tools: which are offered, starting for one caller, reading back.
#include "agent/token_digest.h"
#include "runs_fixture.h"

namespace tw::local {
namespace {

std::string fileFlow(const std::string& id, const std::string& first = "write_json") {
  return R"({"id":")" + id + R"(","name":"名","description":"说明","trigger":"manual",)"
         R"("inputs":[{"key":"n","label":"数","type":"number","optional":true}],)"
         R"("nodes":[{"id":"a","name":"甲","kind":")" + first + R"(",)" +
         (first == "write_json" ? R"("path":")" + id + R"(.json",)" : std::string()) +
         R"("next":"done"},{"id":"done","name":"完成","kind":"end"}]})";
}

class AgentRunsTest : public StoreTest {};

TEST_F(AgentRunsTest, ToolsSkipInteractiveAndUnreadableRevisions) {
  ASSERT_NO_FATAL_FAILURE(openStore());
  ASSERT_NO_FATAL_FAILURE(publish("b-flow", 1, fileFlow("b-flow")));
  ASSERT_NO_FATAL_FAILURE(publish("a-picker", 1, fileFlow("a-picker", "list_directory")));
  ASSERT_NO_FATAL_FAILURE(publish("c-broken", 1, fileFlow("c-broken")));
  ASSERT_NO_FATAL_FAILURE(publish("d-flow", 1, fileFlow("d-flow")));
  ASSERT_TRUE(Peer::db(*store).run("UPDATE revisions SET body = '{' WHERE flow = 'c-broken'"));

  for (int round = 0; round < 2; ++round) {  // the broken one stays out, the rest stay in
    auto tools = store->WorkflowTools();
    ASSERT_TRUE(tools) << tools.error().message();
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[0].ID, "b-flow");
    EXPECT_EQ((*tools)[0].Version, 1);
    EXPECT_EQ((*tools)[0].Name, "名");
    EXPECT_EQ((*tools)[0].Description, "说明");
    EXPECT_EQ((*tools)[0].ShortID.front(), '#');
    ASSERT_EQ((*tools)[0].Inputs.size(), 1u);
    EXPECT_EQ((*tools)[1].ID, "d-flow");
  }
}

TEST_F(AgentRunsTest, StartIsBoundToItsCallerAndVersion) {
  ASSERT_NO_FATAL_FAILURE(openStore());
  ASSERT_NO_FATAL_FAILURE(publish("flow", 1, fileFlow("flow")));
  const auto me = agent::DigestToken(std::string(64, 'a'));
  const auto other = agent::DigestToken(std::string(64, 'b'));

  // A stale version or an unknown workflow: a conflict, and nothing is left behind.
  for (auto [flow, version] : {std::pair<std::string, std::int64_t>{"flow", 2}, {"none", 1}}) {
    auto stale = store->StartWorkflowTool(flow, version, me, {});
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().is(ErrConflict)) << stale.error().message();
  }
  // Inputs the run start refuses: its own message, no run, no binding.
  auto bad = store->StartWorkflowTool("flow", 1, me, {{"n", json::RawJson{"\"x\""}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrInvalid)) << bad.error().message();
  {
    auto st = Peer::db(*store).prepare("SELECT (SELECT COUNT(*) FROM runs), (SELECT COUNT(*) FROM agent_runs)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->int64(0), 0);
    EXPECT_EQ(st->int64(1), 0);
  }

  auto started = store->StartWorkflowTool("flow", 1, me, {{"n", json::RawJson{"4"}}});
  ASSERT_TRUE(started) << started.error().message();
  waitIdle(started->runId);
  auto mine = store->WorkflowToolRun(started->runId, me);
  ASSERT_TRUE(mine) << mine.error().message();
  EXPECT_EQ(mine->status, "succeeded");
  EXPECT_EQ(mine->output.text, R"({"n":4})");
  EXPECT_EQ(mine->files, std::vector<std::string>{"flow.json"});
  EXPECT_EQ(json::encode(*mine), R"({"runId":")" + started->runId +
                                     R"(","status":"succeeded","output":{"n":4},"files":["flow.json"]})");

  auto theirs = store->WorkflowToolRun(started->runId, other);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().message(), ErrNotFound.message());
  // A run the user started is no agent's.
  auto manual = store->StartManual("flow", ManualStart{});
  ASSERT_TRUE(manual);
  waitIdle(manual->id);
  EXPECT_FALSE(store->WorkflowToolRun(manual->id, me));
}

}  // namespace
}  // namespace tw::local
