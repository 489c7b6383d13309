// The agent interface's guard, entry point and error mapping, without sockets.
#include <gtest/gtest.h>

#include "../server/fake_http.h"
#include "agent/errors.h"
#include "agent/guard.h"
#include "agent/handler.h"

namespace tw::agent {
namespace {

using server::testing::FakeRequest;
using server::testing::Recorder;

TEST(PublicError, ShowsAgentsOnlyWhatTheyMaySee) {
  struct Case {
    Error err;
    int status;
    std::string message;
  } cases[] = {
      {wrap("读取 #3：", wrap("外层：", ErrNotFound)), 404, "记录不存在"},
      {wrap("", ErrInvalid, "：凭证 api"), 422, "工作流定义无效：凭证 api"},
      {ErrVaultLocked, 409, std::string(kVaultUnavailable)},
      {wrap("变化：", ErrConflict), 409, "状态已变化，请刷新后再试"},
      {Error("database is locked: /home/u/ws/tarnwheel.db"), 500, "无法访问本地工作流存储"},
      {ErrCredentialMissing, 500, "无法访问本地工作流存储"},
  };
  for (const auto& c : cases) {
    auto got = publicError(c.err);
    EXPECT_EQ(got.status, c.status) << c.err.message();
    EXPECT_EQ(got.message, c.message) << c.err.message();

    Recorder w;
    replyError(w, c.err);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.body, "{\"error\":" + json::quote(c.message) + "}\n");
  }
}

TEST(Guard, AdmitsOnlyAcceptedBearerTokensAndCountsRealAgents) {
  const std::string token(64, 'a');
  std::atomic<bool> seen = false;
  std::vector<std::string> asked;
  int reached = 0;
  bool limited = false;
  auto h = guard(
      [&](const std::string& t) {
        asked.push_back(t);
        return t == token;
      },
      seen,
      [&](server::Request& req, server::ResponseWriter& w) {
        ++reached;
        // The body now stops at the guard's limit.
        char buf[65536];
        for (;;) {
          auto n = req.body->read(buf, sizeof buf);
          if (!n) {
            limited = n.error().is(server::ErrBodyTooLarge);
            break;
          }
          if (*n == 0) break;
        }
        w.writeHeader(204);
      });

  struct Case {
    std::string auth;
    bool admitted;
  } cases[] = {
      {"Bearer " + token, true},   {"bearer    " + token, true},
      {"BEARER " + token, true},   {"Bearer " + token + "x", false},
      {"Bearer", false},           {"Basic " + token, false},
      {"Bearer\t" + token, false}, {"", false},
  };
  for (const auto& c : cases) {
    FakeRequest f("POST", "/agent/workflows");
    if (!c.auth.empty()) f.header("Authorization", c.auth);
    f.header("X-Tarnwheel-Config-Check", "1");  // a probe: never counts as an agent
    Recorder w;
    int before = reached;
    h(f.req, w);
    EXPECT_EQ(reached - before, c.admitted ? 1 : 0) << c.auth;
    if (!c.admitted) {
      EXPECT_EQ(w.status(), 401) << c.auth;
      EXPECT_EQ(w.body, "{\"error\":\"需要有效的 Agent 连接密钥\"}\n") << c.auth;
    }
  }
  EXPECT_FALSE(seen.load());
  EXPECT_EQ(asked.front(), token);  // the spaces after the scheme are not part of the token

  // A real agent request is counted, and its body cannot pass 2 MiB.
  FakeRequest f("POST", "/mcp", std::string(3 * server::MiB, 'x'));
  f.header("Authorization", "Bearer " + token);
  Recorder w;
  h(f.req, w);
  EXPECT_TRUE(seen.load());
  EXPECT_TRUE(limited);
  EXPECT_LE(f.body.bytesRead(), kGuardBodyLimit + sizeof(char[65536]));
}

TEST(Handler, UnknownAgentPathsAre404AndNeverCached) {
  Handler h(WorkspaceStore([] { return std::shared_ptr<local::Store>(); }), nullptr);
  for (const char* target : {"/agent/nothing", "/agent/workflows/x/publish", "/mcp/"}) {
    FakeRequest f("GET", target);
    Recorder w;
    h.ServeHTTP(f.req, w);
    EXPECT_EQ(w.status(), 404) << target;
    EXPECT_EQ(w.header("Cache-Control"), "no-store") << target;
  }
}

TEST(Handler, McpEndpointRefusesStreamsAndAnswersStoreFailuresBeforeMcp) {
  Handler h(WorkspaceStore([] { return std::shared_ptr<local::Store>(); }), nullptr);
  for (const char* method : {"GET", "DELETE"}) {
    FakeRequest f(method, "/mcp");
    Recorder w;
    h.ServeHTTP(f.req, w);
    EXPECT_EQ(w.status(), 405) << method;
    EXPECT_EQ(w.header("Allow"), "POST");
    EXPECT_EQ(w.header("Cache-Control"), "no-store");
  }
  // The workflow tools cannot be listed: the agent interface's own error reply.
  FakeRequest f("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  f.header("Content-Type", "application/json");
  Recorder w;
  h.ServeHTTP(f.req, w);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body, "{\"error\":\"状态已变化，请刷新后再试\"}\n");
}

}  // namespace
}  // namespace tw::agent
