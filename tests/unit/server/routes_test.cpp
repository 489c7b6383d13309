// The handler tree without sockets: a real store in a temporary folder, fake requests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../support/temp_dir.h"
#include "../local/store_peer.h"
#include "base/token.h"
#include "fake_http.h"
#include "local/store.h"
#include "platform/vault.h"
#include "server/serve.h"

namespace tw::server {
namespace {

using testing::FakeRequest;
using testing::Recorder;

class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = local::OpenWithVault(dir.path(), std::make_shared<platform::MemoryVault>());
    ASSERT_TRUE(store) << store.error().message();
    srv.store = *store;
    srv.host = "127.0.0.1:5555";
    srv.session = Token();
    srv.launchKey = Token();
    handler = srv.routes();
  }
  void TearDown() override { srv.store->Close(); }

  Recorder send(FakeRequest& f) {
    if (!f.req.headers.has("Host")) f.header("Host", srv.host);
    Recorder w;
    handler(f.req, w);
    return w;
  }
  Recorder get(std::string target, bool withCookie = true) {
    FakeRequest f("GET", std::move(target));
    if (withCookie) f.header("Cookie", "tw2_session=" + srv.session);
    return send(f);
  }

  tw::testing::TempDir dir;
  server srv;
  Handler handler;
};

TEST_F(Tree, ConcurrentLaunchesGetExactlyOneCookie) {
  std::string link = "/open/" + srv.launchKey;
  std::atomic<int> cookies = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      FakeRequest f("GET", link);
      auto w = send(f);
      if (w.status() == 303 && !w.header("Set-Cookie").empty()) ++cookies;
      if (w.status() == 403) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cookies, 1);
  EXPECT_EQ(refused, 7);
  EXPECT_TRUE(srv.launchKey.empty());
}

TEST_F(Tree, AKeyOfAnotherLengthOrPrefixIsRefused) {
  for (std::string key : {srv.launchKey.substr(0, 63), srv.launchKey + "0", std::string()}) {
    FakeRequest f("GET", "/open/" + key);
    auto w = send(f);
    EXPECT_NE(w.status(), 303) << key;
  }
  EXPECT_FALSE(srv.launchKey.empty());
}

TEST_F(Tree, AgentGuardRefusesEveryTokenUntilTheStoreHasAgentTokensAndSeenStaysFalse) {
  for (const char* auth : {"Bearer 0123", "bearer   abc", "BEARER x", "Bearer", "Basic abc", ""}) {
    FakeRequest f("POST", "/mcp");
    if (*auth) f.header("Authorization", auth);
    auto w = send(f);
    EXPECT_EQ(w.status(), 401) << auth;
    EXPECT_EQ(w.body, "{\"error\":\"需要有效的 Agent 连接密钥\"}\n") << auth;
    EXPECT_EQ(w.header("X-Frame-Options"), "DENY") << auth;
  }
  EXPECT_FALSE(srv.seen.load());
}

TEST_F(Tree, StateTagFollowsSeenAndView) {
  auto first = get("/api/state?view=board");
  ASSERT_EQ(first.status(), 200);
  std::string gen = std::to_string(srv.store->Generation());
  EXPECT_EQ(first.header("ETag"), "\"" + gen + "-false-true\"");
  EXPECT_EQ(get("/api/state").header("ETag"), "\"" + gen + "-false-false\"");
  EXPECT_NE(first.body.find("\"agentConnected\":false"), std::string::npos);

  srv.seen = true;
  FakeRequest f("GET", "/api/state?view=board");
  f.header("Cookie", "tw2_session=" + srv.session).header("If-None-Match", first.header("ETag"));
  auto after = send(f);
  EXPECT_EQ(after.status(), 200);
  EXPECT_EQ(after.header("ETag"), "\"" + gen + "-true-true\"");
  EXPECT_NE(after.body.find("\"agentConnected\":true"), std::string::npos);
}

TEST_F(Tree, DownloadsNameTheFileAndTypeMarkdownByExtension) {
  // A finished run of the seeded workflow with two stored file copies.
  auto& db = local::StoreTestPeer::db(*srv.store);
  std::string body = R"({"id":"r1","workflowId":"inventory","version":1,"status":"succeeded",)"
                     R"("current":"","steps":[],"updatedAt":"2024-01-01T00:00:00Z","output":null,)"
                     R"("nodes":[],"files":["周报.MD","out.json"]})";
  ASSERT_TRUE(db.run("INSERT INTO runs (id, flow, body) VALUES ('r1', 'inventory', ?)", body));
  ASSERT_TRUE(db.run("INSERT INTO artifacts (run, name, body) VALUES ('r1', ?, ?)",
                     std::string("周报.MD"), std::string("# 周报\n")));
  ASSERT_TRUE(db.run("INSERT INTO artifacts (run, name, body) VALUES ('r1', 'out.json', ?)",
                     std::string("[1]")));

  auto md = get("/api/runs/r1/files/%E5%91%A8%E6%8A%A5.MD");
  EXPECT_EQ(md.status(), 200);
  EXPECT_EQ(md.body, "# 周报\n");
  EXPECT_EQ(md.header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(md.header("Content-Disposition"), "attachment; filename*=utf-8''%E5%91%A8%E6%8A%A5.MD");

  auto js = get("/api/runs/r1/files/out.json");
  EXPECT_EQ(js.status(), 200);
  EXPECT_EQ(js.body, "[1]");
  EXPECT_EQ(js.header("Content-Type"), "application/json");
  EXPECT_EQ(js.header("Content-Disposition"), "attachment; filename=out.json");

  auto missing = get("/api/runs/r1/files/other.md");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body, "{\"error\":\"记录不存在\"}\n");
}

TEST_F(Tree, SecurityHeadersOnEveryKindOfAnswer) {
  FakeRequest wrongHost("GET", "/");
  wrongHost.header("Host", "localhost:5555");
  FakeRequest badOrigin("GET", "/");
  badOrigin.header("Origin", "http://127.0.0.1:5556");
  FakeRequest noCookie("GET", "/api/state");
  FakeRequest del("DELETE", "/");
  FakeRequest launch("GET", "/open/" + srv.launchKey);
  for (FakeRequest* f : {&wrongHost, &badOrigin, &noCookie, &del, &launch}) {
    auto w = send(*f);
    EXPECT_EQ(w.header("Referrer-Policy"), "no-referrer") << f->req.target;
    EXPECT_EQ(w.header("Cache-Control"), "no-store") << f->req.target;
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff") << f->req.target;
    EXPECT_EQ(w.header("X-Frame-Options"), "DENY") << f->req.target;
    EXPECT_NE(w.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos)
        << f->req.target;
  }
}

}  // namespace
}  // namespace tw::server
