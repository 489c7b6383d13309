#include "server/router.h"

#include <gtest/gtest.h>

#include "fake_http.h"
#include "server/public_files.h"

namespace tw::server {
namespace {

using testing::FakeRequest;
using testing::Recorder;

// The outer router's shape: which handler answers which request.
class OuterShape : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tag = [this](std::string name) {
      return [this, name](Request&, ResponseWriter& w, const PathValues& v) {
        hit = name;
        values = v;
        w.writeHeader(200);
      };
    };
    r.handle("GET /open/{key}", tag("launch"));
    r.handle("/api/", tag("api"));
    r.handle("/mcp", tag("mcp"));
    r.handle("/agent/", tag("agent"));
    r.handle("POST /hooks/{id}/{token}", tag("hooks"));
    r.handle("/", tag("files"));
  }
  std::string route(std::string method, std::string target) {
    hit.clear();
    values = {};
    FakeRequest f(std::move(method), std::move(target));
    Recorder w;
    r.serve(f.req, w);
    return hit;
  }
  Router r;
  std::string hit;
  PathValues values;
};

TEST_F(OuterShape, MostSpecificPatternWinsAndOtherMethodsFallThrough) {
  struct Case {
    const char* method;
    const char* target;
    const char* handler;
  } cases[] = {
      {"GET", "/open/abc", "launch"},
      {"HEAD", "/open/abc", "launch"},
      {"POST", "/open/abc", "files"},
      {"GET", "/open/", "files"},
      {"GET", "/open/a/b", "files"},
      {"GET", "/api/state", "api"},
      {"DELETE", "/api/", "api"},
      {"GET", "/api", "files"},
      {"POST", "/mcp", "mcp"},
      {"GET", "/mcp/", "files"},
      {"GET", "/agent/schema", "agent"},
      {"POST", "/hooks/a/b", "hooks"},
      {"GET", "/hooks/a/b", "files"},
      {"POST", "/hooks/a/b/c", "files"},
      {"GET", "/", "files"},
      {"DELETE", "/", "files"},
      {"GET", "/api/state?view=board", "api"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route(c.method, c.target), c.handler) << c.method << " " << c.target;
}

TEST_F(OuterShape, PathValuesAreDecoded) {
  EXPECT_EQ(route("GET", "/open/a%2Fb%20c"), "launch");
  EXPECT_EQ(values.get("key"), "a/b c");
  EXPECT_EQ(route("POST", "/hooks/%E5%91%A8/t"), "hooks");
  EXPECT_EQ(values.get("id"), "周");
  EXPECT_EQ(values.get("token"), "t");
}

TEST(InnerRouter, Plain404And405WithAllow) {
  Router r;
  auto ok = [](Request&, ResponseWriter& w) { w.writeHeader(204); };
  r.handle("GET /api/runs/{id}", ok);
  r.handle("POST /api/runs/{id}/stop", ok);
  r.handle("POST /api/runs/ignore", ok);

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  } cases[] = {
      {"GET", "/api/runs/x", 204, ""},
      {"HEAD", "/api/runs/x", 204, ""},
      {"DELETE", "/api/runs/x", 405, "GET, HEAD"},
      {"GET", "/api/runs/x/stop", 405, "POST"},
      {"POST", "/api/runs/ignore", 204, ""},  // the literal beats {id}
      {"GET", "/api/runs/ignore", 204, ""},   // GET falls to {id}
      {"GET", "/api/nothing", 404, ""},
  };
  for (const auto& c : cases) {
    FakeRequest f(c.method, c.target);
    Recorder w;
    r.serve(f.req, w);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.header("Allow"), c.allow) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
    if (c.status == 405) {
      EXPECT_EQ(w.body, "Method Not Allowed\n");
    }
  }
}

// ---- embedded files ----

const unsigned char kIndex[] = "<!doctype html>0123456789";
const unsigned char kApp[] = "console.log(1)";
const unsigned char kMark[] = "<svg/>";
const EmbeddedFile kFiles[] = {
    {"index.html", kIndex, sizeof kIndex - 1},
    {"js/app.js", kApp, sizeof kApp - 1},
    {"brand/mark.SVG", kMark, sizeof kMark - 1},
};

Recorder serve(std::string method, std::string target,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeRequest f(std::move(method), std::move(target));
  for (auto& [k, v] : headers) f.header(k, v);
  Recorder w;
  serveFiles(kFiles, f.req, w);
  return w;
}

TEST(Files, ServesByPathWithTypesByExtension) {
  struct Case {
    const char* target;
    int status;
    const char* type;
    std::string body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html>0123456789"},
      {"/js/app.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/js%2Fapp.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/brand/mark.SVG", 200, "image/svg+xml", "<svg/>"},
      {"/missing.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/js/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/js/../index.html", 301, "", ""},
  };
  for (const auto& c : cases) {
    auto w = serve("GET", c.target);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(w.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
    EXPECT_EQ(w.header("Last-Modified"), "") << c.target;
  }
}

TEST(Files, IndexRedirectsHeadHasNoBodyOtherMethods405) {
  auto r = serve("GET", "/index.html");
  EXPECT_EQ(r.status(), 301);
  EXPECT_EQ(r.header("Location"), "/");

  auto h = serve("HEAD", "/js/app.js");
  EXPECT_EQ(h.status(), 200);
  EXPECT_EQ(h.header("Content-Length"), "14");
  EXPECT_EQ(h.body, "");

  for (const char* m : {"POST", "DELETE", "PUT", "OPTIONS"}) {
    auto d = serve(m, "/");
    EXPECT_EQ(d.status(), 405) << m;
    EXPECT_EQ(d.header("Allow"), "GET, HEAD") << m;
    EXPECT_EQ(d.body, "") << m;
  }
}

TEST(Files, OnlyTheStartPageRedirectsAndNeverOffSite) {
  for (const char* target :
       {"//evil.example/index.html", "/%2fevil.example/index.html", "/%5cevil.example/index.html",
        "/%2F%2Fevil.example/index.html", "/js/index.html"}) {
    auto w = serve("GET", target);
    EXPECT_EQ(w.status(), 404) << target;
    EXPECT_EQ(w.header("Location"), "") << target;
  }
  for (const char* target : {"/index.html", "/./index.html", "/js/../index.html"}) {
    auto w = serve("GET", target);
    EXPECT_EQ(w.status(), 301) << target;
    EXPECT_EQ(w.header("Location"), "/") << target;
  }
}

TEST(Files, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    const char* body;
  } cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/25", "<!doc"},
      {"bytes=20-", 206, "bytes 20-24/25", "56789"},
      {"bytes=-3", 206, "bytes 22-24/25", "789"},
      {"bytes=23-100", 206, "bytes 23-24/25", "89"},
      {"bytes=30-40", 416, "bytes */25", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"bytes=-0", 416, "bytes */25", "invalid range: failed to overlap\n"},
      {"bytes=-0,0-1", 206, "bytes 0-1/25", "<!"},
      {"items=0-1", 416, "", "invalid range\n"},
      {"bytes=0-20,5-24", 200, "", "<!doctype html>0123456789"},  // more than the file
  };
  for (const auto& c : cases) {
    auto w = serve("GET", "/", {{"Range", c.range}});
    EXPECT_EQ(w.status(), c.status) << c.range;
    EXPECT_EQ(w.header("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
  }
  // If-Range cannot be confirmed without a tag or time: the whole file.
  auto whole = serve("GET", "/", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(whole.status(), 200);

  auto multi = serve("GET", "/", {{"Range", "bytes=0-1,-2"}});
  EXPECT_EQ(multi.status(), 206);
  std::string type = multi.header("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u);
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary +
                            "\r\nContent-Range: bytes 0-1/25\r\nContent-Type: text/html; "
                            "charset=utf-8\r\n\r\n<!\r\n--" +
                            boundary +
                            "\r\nContent-Range: bytes 23-24/25\r\nContent-Type: text/html; "
                            "charset=utf-8\r\n\r\n89\r\n--" +
                            boundary + "--\r\n");
  EXPECT_EQ(multi.header("Content-Length"), std::to_string(multi.body.size()));
}

}  // namespace
}  // namespace tw::server
