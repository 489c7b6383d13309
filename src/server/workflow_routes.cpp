// The workbench API of workflows, runs and triggers. Each route is a thin adapter: path
// values, query values and a JSON body in, one store operation, the answer through `result`.
#include "local/store.h"
#include "server/api.h"
#include "server/respond.h"
#include "server/serve.h"

namespace tw::server {

void addWorkflowRoutes(Router& api, server& srv) {
  // ---- the files folder and quitting ----

  api.handle("POST /api/folder/open", [&srv](Request&, ResponseWriter& w) {
    auto store = srv.storeRef();
    if (!store) return respondError(w, 500, "工作区未打开");
    Status st = openFolderAndWait(store->Folder);
    if (!st) return respondError(w, 500, st.error().message());
    respondJson(w, 200, R"({"ok":true})");
  });

  api.handle("POST /api/quit", [&srv](Request&, ResponseWriter& w) {
    // The answer goes out first; the shutdown then lets this request finish.
    respondJson(w, 200, R"({"ok":true})");
    (void)w.flush();
    if (srv.quit) srv.quit();
  });
}

}  // namespace tw::server
