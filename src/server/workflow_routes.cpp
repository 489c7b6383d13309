// The workbench API of the board and the catalogue. Each route is a thin adapter: path
// values, query values and a JSON body in, one store operation, the answer through `result`.
#include "local/store.h"
#include "server/answers.h"
#include "server/api.h"
#include "server/respond.h"
#include "server/serve.h"

namespace tw::server {

// Request bodies (keys as the workbench sends them; missing keys stay zero).
struct TrashRequest {
  std::string trashedAt;
};
BOOST_DESCRIBE_STRUCT(TrashRequest, (), (trashedAt))

struct RenameRequest {
  std::int64_t version = 0;
  std::string previous;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(RenameRequest, (), (version, previous, name))

struct DeleteRequest {
  std::int64_t published = 0;
  std::int64_t draft = 0;
};
BOOST_DESCRIBE_STRUCT(DeleteRequest, (), (published, draft))

struct VersionRequest {
  std::int64_t version = 0;
};
BOOST_DESCRIBE_STRUCT(VersionRequest, (), (version))

std::shared_ptr<local::Store> storeOr500(server& srv, ResponseWriter& w) {
  auto store = srv.storeRef();
  if (!store) respondError(w, 500, "工作区未打开");
  return store;
}

void addWorkflowRoutes(Router& api, server& srv) {
  // ---- the board and the catalogue ----

  // The change tag lets an unchanged board answer 304 without listing anything.
  api.handle("GET /api/state", [&srv](Request& req, ResponseWriter& w) {
    auto store = storeOr500(srv, w);
    if (!store) return;
    bool board = queryValue(req.query(), "view") == "board";
    bool seen = srv.seen.load(std::memory_order_acquire);
    std::string tag = "\"" + std::to_string(store->Generation()) + (seen ? "-true" : "-false") +
                      (board ? "-true" : "-false") + "\"";
    w.headers().set("ETag", tag);
    if (req.headers.get("If-None-Match") == tag) {
      w.writeHeader(304);
      return;
    }
    auto cards = board ? store->BoardCards() : store->Cards();
    if (!cards) return result(w, cards);
    respond(w, 200,
            StateAnswer{.workflows = std::move(*cards),
                        .folder = store->Folder,
                        .agentConnected = seen,
                        .appleMailAvailable = true});
  });

  api.handle("GET /api/trash", [&srv](Request&, ResponseWriter& w) {
    if (auto store = storeOr500(srv, w)) result(w, store->Trash());
  });

  for (bool purge : {false, true}) {
    api.handle(purge ? "POST /api/trash/{id}/purge" : "POST /api/trash/{id}/restore",
               [&srv, purge](Request& req, ResponseWriter& w, const PathValues& v) {
                 TrashRequest in;
                 if (!limitedBody(w, req, in, MiB)) return;
                 if (auto store = storeOr500(srv, w))
                   result(w, store->FinishTrash(std::string(v.get("id")), in.trashedAt, purge),
                          OkAnswer{});
               });
  }

  api.handle("POST /api/workflows/{id}/rename", [&srv](Request& req, ResponseWriter& w,
                                                       const PathValues& v) {
    RenameRequest in;
    if (!limitedBody(w, req, in, MiB)) return;
    if (auto store = storeOr500(srv, w))
      result(w, store->RenameWorkflow(std::string(v.get("id")), in.version, in.previous, in.name),
             OkAnswer{});
  });

  api.handle("POST /api/workflows/{id}/delete",
             [&srv](Request& req, ResponseWriter& w, const PathValues& v) {
               DeleteRequest in;
               if (!limitedBody(w, req, in, MiB)) return;
               if (auto store = storeOr500(srv, w))
                 result(w, store->DeleteWorkflow(std::string(v.get("id")), in.published, in.draft),
                        DeletedAnswer{});
             });

  api.handle("POST /api/workflows/{id}/publish",
             [&srv](Request& req, ResponseWriter& w, const PathValues& v) {
               VersionRequest in;
               if (!limitedBody(w, req, in, MiB)) return;
               if (auto store = storeOr500(srv, w))
                 result(w, store->Publish(std::string(v.get("id")), in.version), OkAnswer{});
             });
}

}  // namespace tw::server
