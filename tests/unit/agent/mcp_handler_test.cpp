#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "../server/fake_http.h"
#include "agent/mcp/mcp_handler.h"
#include "agent/probe.h"
#include "server/respond.h"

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


// ---- the connection probe, over a real socket ----

// A server on a free loopback port, for as long as it lives.
class Served {
 public:
  explicit Served(server::Handler h) : server_(std::move(h)) {
    auto l = server::Listener::listen("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    listener_.emplace(std::move(*l));
    port = listener_->port();
    served_ = std::async(std::launch::async, [this] { return server_.serve(*listener_); });
  }
  ~Served() {
    (void)server_.close();
    served_.wait();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
  int port = 0;

 private:
  server::HttpServer server_;
  std::optional<server::Listener> listener_;
  std::future<Status> served_;
};

TEST(Probe, TheProgramsOwnEndpointPassesWithoutCountingAVisit) {
  int visits = 0;
  std::string sawCheckHeader;
  auto store = std::make_shared<FakeStore>();
  server::Handler mcp = mcpHandler(store, [&](server::Request&, const std::string&) { ++visits; });
  Served s([&](server::Request& req, server::ResponseWriter& w) {
    sawCheckHeader = req.headers.get("X-Tarnwheel-Config-Check");
    mcp(req, w);
  });
  EXPECT_TRUE(Probe(Context::background(), s.endpoint(), std::string(64, 'k')));
  EXPECT_EQ(sawCheckHeader, "1");
  EXPECT_EQ(visits, 0);
}

// The setup guide probes from inside a request handler: the probe's own connections must be
// served while that handler waits, also with several such handlers at once.
TEST(Probe, ProbingFromInsideAHandlerOfTheSameServerDoesNotDeadlock) {
  auto store = std::make_shared<FakeStore>();
  server::Handler mcp = mcpHandler(store, {});
  std::atomic<int> innerPassed = 0;
  std::string endpoint;
  Served s([&](server::Request& req, server::ResponseWriter& w) {
    if (req.headers.get("Authorization") == "Bearer outer" &&
        req.headers.get("MCP-Protocol-Version").empty()) {
      // The outer probe's first request: probe this same server before answering it.
      if (Probe(Context::background(), endpoint, "inner")) ++innerPassed;
    }
    mcp(req, w);
  });
  endpoint = s.endpoint();
  std::vector<std::future<bool>> outer;
  for (int i = 0; i < 8; ++i)
    outer.push_back(std::async(std::launch::async,
                               [&] { return Probe(Context::background(), endpoint, "outer"); }));
  for (auto& f : outer) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);  // against a hang
    EXPECT_TRUE(f.get());
  }
  EXPECT_EQ(innerPassed, 8);
}

// A scripted server: its name and its tool pages (each page a list of names).
server::Handler scripted(std::string name, std::vector<std::vector<std::string>> pages) {
  return [name, pages](server::Request& req, server::ResponseWriter& w) {
    auto body = req.readBody(server::MiB).value_or("");
    auto tree = json::parseTree(body);
    const json::Tree* method = tree ? tree->find("method") : nullptr;
    const json::Tree* id = tree ? tree->find("id") : nullptr;
    if (!method || !id) {
      w.writeHeader(202);
      return;
    }
    std::string result;
    if (method->text == "initialize") {
      result = R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":)" +
               json::quote(name) + R"(,"version":"1"}})";
    } else {
      const json::Tree* params = tree->find("params");
      const json::Tree* cursor = params ? params->find("cursor") : nullptr;
      std::size_t page = cursor ? std::stoul(cursor->text) : 0;
      result = R"({"tools":[)";
      for (std::size_t i = 0; page < pages.size() && i < pages[page].size(); ++i)
        result += (i ? "," : "") + std::string(R"({"name":)") + json::quote(pages[page][i]) + "}";
      result += "]";
      if (page + 1 < pages.size()) result += R"(,"nextCursor":")" + std::to_string(page + 1) + "\"";
      result += "}";
    }
    w.headers().set("Content-Type", "application/json");
    w.writeHeader(200);
    (void)w.write(R"({"jsonrpc":"2.0","id":)" + id->text + R"(,"result":)" + result + "}");
  };
}

TEST(Probe, NameToolsAndPagesDecide) {
  const std::vector<std::string> six = {"workflow_schema", "list_workflows", "get_workflow",
                                        "save_workflow_draft", "list_credentials",
                                        "ensure_credential"};
  std::vector<std::string> five(six.begin(), six.end() - 1);
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::vector<std::string>> pages;
    bool want;
  } cases[] = {
      {"all six on one page", "tarnwheel2", {six}, true},
      {"spread over pages", "tarnwheel2", {{six[0], six[1]}, {"wf_x"}, {six[2], six[3], six[4], six[5]}}, true},
      {"five of six", "tarnwheel2", {five}, false},
      {"another server", "other", {six}, false},
      {"an empty tool name", "tarnwheel2", {{"", six[0]}, six}, false},
  };
  for (const auto& c : cases) {
    Served s(scripted(c.name, c.pages));
    EXPECT_EQ(Probe(Context::background(), s.endpoint(), "token"), c.want) << c.what;
  }
}

TEST(Probe, EndpointsOtherThanTheCanonicalLoopbackFormFailWithoutConnecting) {
  int requests = 0;
  Served s([&](server::Request&, server::ResponseWriter& w) {
    ++requests;
    w.writeHeader(500);
  });
  const std::string port = std::to_string(s.port);
  for (const std::string& bad : std::vector<std::string>{"http://127.0.0.1:0" + port + "/mcp", "http://localhost:" + port + "/mcp",
                          "https://127.0.0.1:" + port + "/mcp", "http://127.0.0.1:" + port + "/mcp/",
                          "http://127.0.0.1:+" + port + "/mcp", "http://127.0.0.1:65536/mcp",
                          "http://127.0.0.1:/mcp"}) {
    EXPECT_FALSE(Probe(Context::background(), bad, "token")) << bad;
  }
  EXPECT_FALSE(Probe(Context::background(), s.endpoint(), ""));
  EXPECT_FALSE(Probe(Context::background(), s.endpoint(), "two words"));
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(probeEndpointPort(s.endpoint()), s.port);
}

}  // namespace
}  // namespace tw::agent::mcp
