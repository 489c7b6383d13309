// The workbench API of runs: start, detail, history, follow-ups, step outputs and downloads.
#include "local/store.h"
#include "server/answers.h"
#include "server/api.h"
#include "server/respond.h"
#include "server/serve.h"

#include "local/history.h"
#include "local/runs.h"

namespace tw::server {

// Request bodies (keys as the workbench sends them; missing keys stay zero).
struct RetryRequest {
  local::ManualStart start;
  std::string expectedUpdatedAt;
};
BOOST_DESCRIBE_STRUCT(RetryRequest, (), (start, expectedUpdatedAt))

struct IgnoreRequest {
  std::vector<local::PendingRunSelection> runs;
};
BOOST_DESCRIBE_STRUCT(IgnoreRequest, (), (runs))

struct StopRequest {
  std::string expectedStatus;
};
BOOST_DESCRIBE_STRUCT(StopRequest, (), (expectedStatus))

namespace {

constexpr std::uint64_t kStartLimit = 24 * MiB;
constexpr std::uint64_t kIgnoreLimit = 16 * MiB;

// A Markdown name by its extension, in any letter case.
bool isMarkdown(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return false;
  std::string_view ext = name.substr(dot);
  return ext.size() == 3 && (ext[1] == 'm' || ext[1] == 'M') && (ext[2] == 'd' || ext[2] == 'D');
}

}  // namespace

void addRunRoutes(Router& api, server& srv) {
  // ---- starting ----

  // A request without a body starts with an empty start; a chunked one must carry JSON.
  api.handle("POST /api/workflows/{id}/run",
             [&srv](Request& req, ResponseWriter& w, const PathValues& v) {
               local::ManualStart start;
               bool bodiless = !req.chunked && req.contentLength == 0;
               if (!bodiless && !limitedBody(w, req, start, kStartLimit)) return;
               if (auto store = storeOr500(srv, w))
                 result(w, store->StartManual(std::string(v.get("id")), start));
             });

  api.handle("GET /api/workflows/{id}/manual-defaults",
             [&srv](Request& req, ResponseWriter& w, const PathValues& v) {
               auto version = parseDecimal(queryValue(req.query(), "version").value_or(""));
               if (!version || *version < 1) return respondError(w, 400, "版本无效");
               if (auto store = storeOr500(srv, w))
                 result(w, store->ManualDefaults(std::string(v.get("id")), *version));
             });

  // ---- history and the attention list ----

  api.handle("GET /api/workflows/{id}/runs",
             [&srv](Request& req, ResponseWriter& w, const PathValues& v) {
               std::optional<std::int64_t> page = 1, anchor = 0;
               std::string q = queryValue(req.query(), "page").value_or("");
               if (!q.empty()) page = parseDecimal(q);
               if (page) {
                 std::string a = queryValue(req.query(), "anchor").value_or("");
                 if (!a.empty()) anchor = parseDecimal(a);
               }
               if (!page || !anchor || *page < 1 || *anchor < 0)
                 return respondError(w, 400, "页码或历史位置无效");
               if (auto store = storeOr500(srv, w))
                 result(w, store->History(std::string(v.get("id")), *page, *anchor));
             });

  api.handle("GET /api/workflows/{id}/pending-runs",
             [&srv](Request&, ResponseWriter& w, const PathValues& v) {
               if (auto store = storeOr500(srv, w))
                 result(w, store->PendingRuns(std::string(v.get("id"))));
             });

  api.handle("POST /api/runs/ignore", [&srv](Request& req, ResponseWriter& w) {
    IgnoreRequest in;
    if (!limitedBody(w, req, in, kIgnoreLimit)) return;
    auto store = storeOr500(srv, w);
    if (!store) return;
    auto ignored = store->IgnorePendingRuns(in.runs);
    if (!ignored) return result(w, ignored);
    auto sent = static_cast<std::int64_t>(in.runs.size());
    respond(w, 200, IgnoreAnswer{.ignored = *ignored, .skipped = sent - *ignored});
  });

  // ---- one run ----

  api.handle("GET /api/runs/{id}", [&srv](Request&, ResponseWriter& w, const PathValues& v) {
    if (auto store = storeOr500(srv, w)) result(w, store->RunDetail(std::string(v.get("id"))));
  });

  api.handle("POST /api/runs/{id}/resume",
             [&srv](Request&, ResponseWriter& w, const PathValues& v) {
               if (auto store = storeOr500(srv, w))
                 result(w, store->Resume(std::string(v.get("id"))));
             });

  api.handle("POST /api/runs/{id}/stop",
             [&srv](Request& req, ResponseWriter& w, const PathValues& v) {
               StopRequest in;
               if (!limitedBody(w, req, in, MiB)) return;
               if (auto store = storeOr500(srv, w))
                 result(w, store->Stop(std::string(v.get("id")), in.expectedStatus));
             });

  api.handle("GET /api/runs/{id}/retry-options",
             [&srv](Request&, ResponseWriter& w, const PathValues& v) {
               if (auto store = storeOr500(srv, w))
                 result(w, store->RetryOptions(std::string(v.get("id"))));
             });

  api.handle("POST /api/runs/{id}/retry", [&srv](Request& req, ResponseWriter& w,
                                                 const PathValues& v) {
    RetryRequest in;
    if (!limitedBody(w, req, in, kStartLimit)) return;
    if (auto store = storeOr500(srv, w))
      result(w, store->RetryWithInputs(std::string(v.get("id")), in.expectedUpdatedAt, in.start));
  });

  api.handle("GET /api/runs/{id}/steps/{node}/output",
             [&srv](Request&, ResponseWriter& w, const PathValues& v) {
               if (auto store = storeOr500(srv, w))
                 result(w, store->StepOutput(std::string(v.get("id")), std::string(v.get("node"))));
             });

  // The stored copy of a written file, as a download under its own name.
  api.handle(
      "GET /api/runs/{id}/files/{name}", [&srv](Request&, ResponseWriter& w, const PathValues& v) {
        auto store = storeOr500(srv, w);
        if (!store) return;
        std::string name(v.get("name"));
        auto bytes = store->Artifact(std::string(v.get("id")), name);
        if (!bytes) return result(w, bytes);
        w.headers().set("Content-Disposition", attachmentDisposition(name));
        w.headers().set("Content-Type",
                        isMarkdown(name) ? "text/markdown; charset=utf-8" : "application/json");
        w.headers().set("Content-Length", std::to_string(bytes->size()));
        w.writeHeader(200);
        (void)w.write(*bytes);
      });
}

}  // namespace tw::server
