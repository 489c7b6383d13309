#include <gtest/gtest.h>

#include <thread>

#include "../server/fake_http.h"
#include "agent/mcp/mcp_handler.h"

namespace tw::agent::mcp {
namespace {

using server::testing::FakeRequest;
using server::testing::Recorder;

// A store with one callable workflow whose run finishes at once, or never (slow).
class FakeStore final : public Store {
 public:
  bool slow = false;
  int reads = 0;
  Result<std::int64_t> Draft(const engine::Workflow&) override { return 1; }
  Result<json::RawJson> Get(const std::string&) override { return fail(ErrNotFound); }
  Result<json::RawJson> List() override { return json::RawJson{"[]"}; }
  Result<local::Revision> Revision(const std::string&, std::int64_t) override {
    return fail(ErrNotFound);
  }
  Result<std::vector<local::Credential>> Credentials() override { return std::vector<local::Credential>{}; }
  Result<local::Credential> EnsureCredential(const local::CredentialSpec&) override {
    return fail(ErrInvalid.detail("x"));
  }
  bool WorkspaceUnlocked() override { return false; }
  Result<std::vector<local::WorkflowTool>> WorkflowTools() override {
    return std::vector<local::WorkflowTool>{{"#1", "flow", 2, "流程", "说明", {}}};
  }
  Result<local::ToolRun> StartWorkflowTool(const std::string&, std::int64_t, const TokenDigest&,
                                           const std::map<std::string, json::RawJson>&) override {
    return local::ToolRun{.runId = "r1", .status = "running"};
  }
  Result<local::ToolRun> WorkflowToolRun(const std::string&, const TokenDigest&) override {
    ++reads;
    if (slow) return local::ToolRun{.runId = "r1", .status = "running"};
    return local::ToolRun{.runId = "r1", .status = "succeeded", .output = json::RawJson{"{}"}};
  }
  void AwaitRunEnd(const std::string&, std::chrono::steady_clock::time_point deadline) override {
    if (slow) std::this_thread::sleep_until(deadline);  // the worker never ends
  }
};

struct Answer {
  int status;
  std::string body;
};

Answer post(server::Handler& h, const std::string& body, bool configCheck = false) {
  FakeRequest f("POST", "/mcp", body);
  f.header("Content-Type", "application/json");
  f.header("Authorization", "Bearer " + std::string(64, 'a'));
  if (configCheck) f.header("X-Tarnwheel-Config-Check", "1");
  Recorder w;
  h(f.req, w);
  return {w.status(), w.body};
}

std::string initialize(const std::string& client) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":")" +
         client + R"(","version":"1"}}})";
}

TEST(McpHandler, VisitsReachTheObserverExceptTheConfigurationCheck) {
  std::vector<std::string> seen;
  auto h = mcpHandler(std::make_shared<FakeStore>(),
                      [&](server::Request&, const std::string& client) { seen.push_back(client); });
  EXPECT_EQ(post(h, initialize("claude-code")).status, 200);
  post(h, initialize("cursor"), true);                  // the check header
  post(h, initialize(std::string(kProbeClient)));       // the probe's own name
  EXPECT_EQ(seen, std::vector<std::string>{"claude-code"});
}

TEST(McpHandler, WorkflowToolWaitsForTheRunAndGivesUpAfterItsBudget) {
  auto store = std::make_shared<FakeStore>();
  auto h = mcpHandler(store, nullptr, ToolWait{std::chrono::milliseconds(5), std::chrono::milliseconds(40)});
  const std::string list = post(h, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").body;
  const std::string name = "wf_flow_" + list.substr(list.find("wf_flow_") + 8, 10) + "_v2";
  EXPECT_NE(list.find(R"("name":")" + name + R"(","title":"#1 流程","description":"#1 流程 — 说明。启动一次，尚未完成时请用 get_workflow_run 查询。")"),
            std::string::npos)
      << list;
  const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" + name + R"(","arguments":{}}})";

  // The run ends before the first tick: one read, its final state.
  Answer quick = post(h, call);
  EXPECT_NE(quick.body.find(R"(\"status\":\"succeeded\")"), std::string::npos) << quick.body;
  EXPECT_EQ(store->reads, 1);

  // A run that keeps running: read at every tick until the budget ends, then "running".
  store->slow = true;
  store->reads = 0;
  Answer slow = post(h, call);
  EXPECT_NE(slow.body.find(R"(\"status\":\"running\")"), std::string::npos) << slow.body;
  EXPECT_GE(store->reads, 1);
  EXPECT_LE(store->reads, 9);
}

}  // namespace
}  // namespace tw::agent::mcp
