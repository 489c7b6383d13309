// The HTTP request path without a socket. The input is a small request: the first line is the
// target, then header lines up to an empty line, then the body. It goes through the router,
// the query and path helpers, the byte ranges of the file server, and `limitedBody` into the
// run start record (the largest body a route reads) and a definition. Every refusal is a 400
// whose JSON body carries a message; a range answer stays inside the file.
#include "unit/server/fake_http.h"
#include "engine/workflow.h"
#include "fuzz/targets/check.h"
#include "local/runs.h"
#include "server/public_files.h"
#include "server/respond.h"
#include "server/router.h"

using namespace tw;
using namespace tw::server;

namespace {

const unsigned char kData[] = "0123456789abcdefghij";
const EmbeddedFile kFiles[] = {{"index.html", kData, sizeof kData - 1},
                               {"app.js", kData, 5}};

struct Parsed {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Parsed split(std::string_view in) {
  Parsed p;
  auto line = [&]() {
    auto nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return l;
  };
  p.target = std::string(line());
  while (!in.empty()) {
    std::string_view l = line();
    if (l.empty()) break;
    auto colon = l.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    p.headers.emplace_back(std::string(l.substr(0, colon)), std::string(value));
  }
  p.body = std::string(in);
  return p;
}

testing::FakeRequest request(const Parsed& p, std::string method) {
  testing::FakeRequest r(std::move(method), p.target, p.body);
  for (const auto& [k, v] : p.headers) r.header(k, v);
  r.req.contentLength = static_cast<std::int64_t>(p.body.size());
  return r;
}

void checkRefused(const testing::Recorder& w) {
  FUZZ_CHECK(w.status() == 400);
  ErrorBody e;
  FUZZ_CHECK(json::decode(w.body, e).has_value());
  FUZZ_CHECK(!e.error.empty());
}

template <class T>
void bodyInto(const Parsed& p, std::uint64_t limit) {
  auto r = request(p, "POST");
  testing::Recorder w;
  T dest;
  bool ok = limitedBody(w, r.req, dest, limit);
  if (!ok) return checkRefused(w);
  FUZZ_CHECK(!w.headerWritten());
  FUZZ_CHECK(p.body.size() <= limit);
  // What was taken encodes to a body that is taken again, unchanged.
  std::string again = json::encode(dest);
  T second;
  FUZZ_CHECK(decodeOne(again, second) == BodyError::None);
  FUZZ_CHECK(json::encode(second) == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  Parsed p = split(fuzz::text(data, size));
  std::uint64_t limit = p.body.size() / 2 + 8;
  bodyInto<local::ManualStart>(p, limit);
  bodyInto<engine::Workflow>(p, limit);

  // Routing by method and pattern; an unmatched target is a 404.
  for (const char* method : {"GET", "POST"}) {
    Router router;
    std::string hit;
    router.handle("GET /api/runs/{id}/files/{name}",
                  [&](Request&, ResponseWriter&, const PathValues& v) {
                    hit = std::string(v.get("id")) + "/" + std::string(v.get("name"));
                  });
    router.handle("POST /api/workflows/{id}/run",
                  [&](Request&, ResponseWriter&, const PathValues& v) { hit = v.get("id"); });
    router.handle("/api/", [&](Request&, ResponseWriter&) { hit = "api"; });
    auto r = request(p, method);
    testing::Recorder w;
    router.serve(r.req, w);
    if (hit.empty()) FUZZ_CHECK(w.status() >= 300);
  }

  {
    auto r = request(p, "GET");
    std::string_view q = r.req.query();
    for (const char* name : {"page", "anchor", "version"})
      if (auto v = queryValue(q, name)) (void)parseDecimal(*v);
    (void)unescapePath(r.req.path());
  }

  // The file server with the request's own headers (Range, If-Range, ...).
  for (const char* method : {"GET", "HEAD"}) {
    auto r = request(p, method);
    r.req.target = "/";
    testing::Recorder w;
    serveFiles(kFiles, r.req, w);
    int s = w.status();
    FUZZ_CHECK(s == 200 || s == 206 || s == 304 || s == 405 || s == 412 || s == 416);
    if (std::string_view(method) == "GET") {
      if (s == 200) FUZZ_CHECK(w.body.size() == 20);
      if (s == 206 && w.header("Content-Type").rfind("multipart/", 0) != 0) {
        FUZZ_CHECK(w.body.size() >= 1 && w.body.size() <= 20);
        FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(kData), 20).find(w.body) !=
                   std::string_view::npos);
      }
    }
  }
  return 0;
}
