// The workbench API of credentials: the unlock, the list, declarations, usage, deletion and
// filling in a secret. Each route hands its work to one store operation.
#include "local/sealing.h"
#include "local/store.h"
#include "server/api.h"
#include "server/respond.h"
#include "server/serve.h"

namespace tw::server {

struct CredentialValueRequest {
  std::string value;
};
BOOST_DESCRIBE_STRUCT(CredentialValueRequest, (), (value))

struct CredentialDeleteRequest {
  std::optional<std::vector<std::string>> workflows;
};
BOOST_DESCRIBE_STRUCT(CredentialDeleteRequest, (), (workflows))

namespace {

constexpr std::string_view kOk = R"({"ok":true})";

}  // namespace

void addCredentialRoutes(Router& api, server& srv) {
  api.handle("POST /api/credentials/unlock", [&srv](Request&, ResponseWriter& w) {
    if (auto store = storeOr500(srv, w)) result(w, store->AuthorizeCredentials(), kOk);
  });

  api.handle("GET /api/credentials", [&srv](Request&, ResponseWriter& w) {
    auto store = storeOr500(srv, w);
    if (!store) return;
    auto list = store->Credentials();
    if (!list) return result(w, list);
    respondJson(w, 200,
                "{\"credentials\":" + json::encode(*list) + ",\"workspaceUnlocked\":" +
                    (store->WorkspaceUnlocked() ? "true" : "false") + "}");
  });

  api.handle("POST /api/credentials", [&srv](Request& req, ResponseWriter& w) {
    local::CredentialSpec spec;
    if (!limitedBody(w, req, spec, MiB)) return;
    if (auto store = storeOr500(srv, w)) result(w, store->EnsureCredential(spec));
  });

  api.handle("GET /api/credentials/{id}/usage",
             [&srv](Request&, ResponseWriter& w, const PathValues& v) {
               auto store = storeOr500(srv, w);
               if (!store) return;
               auto users = store->CredentialUsers(std::string(v.get("id")));
               if (!users) return result(w, users);
               respondJson(w, 200, "{\"workflows\":" + json::encode(*users) + "}");
             });

  api.handle("POST /api/credentials/{id}/delete",
             [&srv](Request& req, ResponseWriter& w, const PathValues& v) {
               CredentialDeleteRequest in;
               if (!limitedBody(w, req, in, MiB)) return;
               if (!in.workflows) return respondError(w, 400, "请确认要删除的凭证");
               if (auto store = storeOr500(srv, w))
                 result(w, store->DeleteCredential(std::string(v.get("id")), *in.workflows), kOk);
             });

  api.handle("POST /api/credentials/{id}/value",
             [&srv](Request& req, ResponseWriter& w, const PathValues& v) {
               CredentialValueRequest in;
               if (!limitedBody(w, req, in, MiB)) return;
               local::Wiped wipeValue(in.value);
               if (auto store = storeOr500(srv, w))
                 result(w, store->SetCredential(std::string(v.get("id")), in.value), kOk);
             });
}

}  // namespace tw::server
