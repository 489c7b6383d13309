// Public-only connections, the credentialed and public fetches and their response checks,
// against a local HTTPS server reached under public test names.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "engine/dispatch.h"
#include "engine/net/fetch.h"
#include "net_fixture.h"

namespace tw::engine {
namespace {

using testnet::Conn;
using testnet::NetTest;
using testnet::Request;

const std::string kUnreadable(kUnreadableJSON);
const std::string kEcho(kResponseHasCredential);

// Every way of naming a non-public address is refused before anything reaches a server.
TEST_F(NetTest, RefusesNonPublicAddressesWithoutConnecting) {
  serve([](const Request&, Conn& c) { c.respond(200, "{}"); },
        {{"private.example.com", {"10.1.2.3"}},
         {"metadata.example.com", {"169.254.169.254"}},
         {"loop6.example.com", {"::1"}},
         {"mapped.example.com", {"::ffff:127.0.0.1"}},
         {"mixed.example.com", {"93.184.216.34", "127.0.0.1"}},
         {"mixed6.example.com", {"2606:4700:4700::1111", "fd00::1"}},
         {"nothing.example.com", {}}});
  const char* urls[] = {"https://127.1/",
                        "https://0x7f.0.0.1/",
                        "https://2130706433/",
                        "https://[::ffff:127.0.0.1]/",
                        "https://127.0.0.1/",
                        "https://[::1]/",
                        "https://private.example.com/",
                        "https://metadata.example.com/latest",
                        "https://loop6.example.com/",
                        "https://mapped.example.com/",
                        "https://mixed.example.com/",
                        "https://mixed6.example.com/",
                        "https://nothing.example.com/",
                        "https://router.internal/",
                        "http://json.example.com/"};
  for (const char* url : urls) {
    auto got = FetchPublicJSON(Context::background(), url);
    ASSERT_FALSE(got) << url;
    EXPECT_TRUE(got.error().is(ErrNeedPublicHTTPS)) << url << ": " << got.error().message();
  }
  EXPECT_EQ(server->connections(), 0);
}

// Also with proxy variables set: public-service requests never go through a proxy.
TEST_F(NetTest, ReachesPublicNamesOverIPv4AndIPv6) {
  serve([](const Request& r, Conn& c) {
    c.respond(200, r.target == "/a" ? " {\"n\": 1.50} " : "[true]");
  });
  const char* proxies[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* v : proxies) setenv(v, "http://127.0.0.1:9", 1);
  struct Unset {
    const char* const* vars;
    ~Unset() {
      for (int i = 0; i < 4; ++i) unsetenv(vars[i]);
    }
  } unset{proxies};
  auto a = FetchPublicJSON(Context::background(), "https://json.example.com/a");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->text, " {\"n\": 1.50} ");  // exactly as received
  auto b = FetchPublicJSON(Context::background(), "https://json6.example.com/b");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->text, "[true]");
}

// Status, size and JSON checks, one server answer per case.
TEST_F(NetTest, ChecksStatusSizeAndJSON) {
  const std::string eightMiB = "\"" + std::string(8 * 1024 * 1024 - 2, 'a') + "\"";
  struct Case {
    std::string path;
    std::string want;  // the body on success, else the error message
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/ok", "{\"a\":[1,2]}", true},
      {"/exact", eightMiB, true},
      {"/over", kUnreadable, false},
      {"/chunked-over", kUnreadable, false},
      {"/notjson", kUnreadable, false},
      {"/empty", kUnreadable, false},
      {"/redirect", "服务返回 HTTP 302", false},
      {"/missing", "服务返回 HTTP 404", false},
      {"/broken", "服务返回 HTTP 500", false},
  };
  serve([&](const Request& r, Conn& c) {
    if (r.target == "/ok") c.respond(200, "{\"a\":[1,2]}");
    if (r.target == "/exact") c.respond(200, eightMiB);
    if (r.target == "/over") c.respond(200, eightMiB + " ");
    if (r.target == "/chunked-over") {
      c.write(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
          "chunked\r\n\r\n");
      const std::string chunk(1 << 20, ' ');
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      for (int i = 0; i < 9; ++i)
        if (!c.write(size) || !c.write(chunk) || !c.write("\r\n")) break;
      c.write("0\r\n\r\n");
    }
    if (r.target == "/notjson") c.respond(200, "{\"a\":", "application/json");
    if (r.target == "/empty") c.respond(200, "");
    if (r.target == "/redirect")
      c.respond(302, "{}", "application/json",
                {"Location: https://127.0.0.1:" + std::to_string(server->port()) + "/ok"});
    if (r.target == "/missing") c.respond(404, "{}");
    if (r.target == "/broken") c.respond(500, "oops", "text/plain");
  });
  for (const auto& c : cases) {
    auto got = FetchPublicJSON(Context::background(), "https://json.example.com" + c.path);
    if (c.ok) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(got->text, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), c.want) << c.path;
    }
  }
  // The redirect was not followed: one request per case, nothing more.
  EXPECT_EQ(server->requests(), static_cast<int>(cases.size()));
}

TEST_F(NetTest, SequentialRequestsReuseOneConnection) {
  serve([](const Request&, Conn& c) { c.respond(200, "{}"); });
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(FetchPublicJSON(Context::background(), "https://json.example.com/"));
  EXPECT_EQ(server->handshakes(), 1);
}

// A body that trickles in forever hits the request limit (shortened here from 60 s).
TEST_F(NetTest, SlowDripHitsTheRequestLimit) {
  serve(
      [](const Request&, Conn& c) {
        c.write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n[");
        while (!c.stopping() && c.write(" "))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      },
      {}, std::chrono::milliseconds(400));
  auto got = FetchPublicJSON(Context::background(), "https://json.example.com/drip");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kUnreadable);
}

// Stopping the run ends a request that would otherwise take the whole 60 s.
TEST_F(NetTest, StopEndsASlowRequest) {
  // The server reads the request and never answers.
  serve([](const Request&, Conn&) {});
  auto [ctx, cancel] = Context::background().withCancel();
  Result<json::RawJson> got = json::RawJson{};
  std::thread t([&, ctx = ctx] { got = FetchPublicJSON(ctx, "https://json.example.com/slow"); });
  server->waitForRequests(1);
  cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrCanceled)) << got.error().message();
}

TEST(SecretRules, CoreOfTheSecret) {
  struct Case {
    const char* header;
    const char* secret;
    const char* core;
  };
  const Case cases[] = {
      {"Authorization", "Bearer tok123", "tok123"},
      {"authorization", "basic   dXNlcjpwYXNz", "dXNlcjpwYXNz"},
      {"Authorization", "Token tok123", "Token tok123"},
      {"Authorization", "tok123", "tok123"},
      {"X-Api-Key", "Bearer tok123", "Bearer tok123"},
  };
  for (const auto& c : cases) EXPECT_EQ(secretCore(c.header, c.secret), c.core) << c.secret;
  EXPECT_EQ(canonicalHeader("x-API-key"), "X-Api-Key");
  EXPECT_EQ(canonicalHeader("authorization"), "Authorization");
}

TEST(SecretRules, EchoCheck) {
  struct Case {
    const char* body;
    bool holds;
  };
  const Case cases[] = {
      {R"({"t":"xx tok123 yy"})", true},
      {R"({"t":"\u0074ok\u00312\u0033"})", true},  // letters written as escapes
      {R"({"t\u006fk123":1})", true},              // inside a member name
      {R"(["to","k123"])", false},                 // split over two tokens
      {R"({"t":"tok12"})", false},
      {R"({"t":"tok)", true},  // unreadable: counts as holding it
      {R"({"t":"\uZZZZ"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(containsCredential(c.body, "tok123"), c.holds) << c.body;
}

class CredentialFetch : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    serve([this](const Request& r, Conn& c) {
      {
        std::lock_guard lock(mu);
        seen.push_back(r);
      }
      if (r.target == "/echo") return void(c.respond(200, R"({"you":"tok123"})"));
      if (r.target == "/escaped") return void(c.respond(200, R"({"you":"t\u006fk\u0031\u00323"})"));
      if (r.target == "/bearer-echo") return void(c.respond(200, R"({"you":"Bearer xyz"})"));
      c.respond(200, R"({"ok":true})");
    });
  }
  Request last() {
    std::lock_guard lock(mu);
    return seen.back();
  }
  std::mutex mu;
  std::vector<Request> seen;
};

TEST_F(CredentialFetch, SendsTheCredentialHeader) {
  struct Case {
    const char* header;
    const char* scheme;
    const char* secret;
    const char* line;
  };
  const Case cases[] = {
      {"Authorization", "bearer", "xyz", "Authorization: Bearer xyz"},
      {"x-api-key", "raw", "k-1", "X-Api-Key: k-1"},
      {"Cookie", "raw", "sid=1", "Cookie: sid=1"},
  };
  for (const auto& c : cases) {
    auto got = FetchCredentialJSON(Context::background(), "https://api.example.com/v1/items?q=1",
                                   "https://api.example.com", c.header, c.scheme, c.secret);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->text, R"({"ok":true})");
    Request r = last();
    EXPECT_EQ(r.target, "/v1/items?q=1");
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), c.line), r.lines.end()) << c.line;
    EXPECT_EQ(r.headers["accept"], "application/json");
  }
}

TEST_F(CredentialFetch, RefusesBeforeSending) {
  struct Case {
    std::string url, origin, header, scheme, secret, message;
  };
  const std::string mismatch = "请求地址与凭证授权的 HTTPS 服务不一致";
  const std::string notReady = "凭证未就绪或格式无效，请在凭证管理中检查";
  const std::string needPublic(ErrNeedPublicHTTPS.message());
  const std::string u = "https://api.example.com/x";
  const std::string o = "https://api.example.com";
  const std::vector<Case> cases = {
      {"https://api.example.com:8443/x", o, "Authorization", "bearer", "s", mismatch},
      {"https://json.example.com/x", o, "Authorization", "bearer", "s", mismatch},
      {"http://api.example.com/x", o, "Authorization", "bearer", "s", mismatch},
      {u, o, "Proxy-Authorization", "bearer", "s", notReady},
      {u, o, "Authorization", "basic", "s", notReady},
      {u, o, "Authorization", "bearer", "", notReady},
      {u, o, "Authorization", "bearer", " s", notReady},
      {u, o, "Authorization", "bearer", "a\tb", notReady},
      {u, o, "Authorization", "bearer", std::string(16385, 'a'), notReady},
      // The token must never travel in the address, as written or escaped.
      {u + "?q=tok123", o, "Authorization", "raw", "Bearer tok123", needPublic},
      {u + "?q=t%6Fk%3123", o, "Authorization", "raw", "Bearer tok123", needPublic},
      {"https://api.example.com/tok123", o, "X-Key", "raw", "tok123", needPublic},
  };
  for (const auto& c : cases) {
    auto got =
        FetchCredentialJSON(Context::background(), c.url, c.origin, c.header, c.scheme, c.secret);
    ASSERT_FALSE(got) << c.url << " " << c.header << " " << c.secret.substr(0, 20);
    EXPECT_EQ(got.error().message(), c.message) << c.url << " " << c.header;
  }
  EXPECT_EQ(server->connections(), 0);
}

TEST_F(CredentialFetch, RefusesAnEchoedSecret) {
  struct Case {
    const char* path;
    const char* scheme;
    const char* secret;
  };
  const Case cases[] = {
      {"/echo", "raw", "Bearer tok123"},     // the core, raw
      {"/escaped", "raw", "Bearer tok123"},  // the core with \u escapes
      {"/bearer-echo", "bearer", "xyz"},
  };
  for (const auto& c : cases) {
    auto got =
        FetchCredentialJSON(Context::background(), std::string("https://api.example.com") + c.path,
                            "https://api.example.com", "Authorization", c.scheme, c.secret);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), kEcho) << c.path;
  }
}

TEST_F(NetTest, DispatcherRunsPublicJSON) {
  serve([](const Request&, Conn& c) { c.respond(200, R"({"stars":3})"); });
  Node node;
  node.id = "p";
  node.kind = "public_json";
  node.url = "https://json.example.com/repo";
  node.next = "e";
  auto got = Execute(Context::background(), "/nonexistent", json::RawJson{"null"}, node);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->output.text, R"({"stars":3})");
  EXPECT_EQ(got->next, "e");
}

}  // namespace
}  // namespace tw::engine
