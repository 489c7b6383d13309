// The desktop side of the workbench API: opening the files folder and quitting.
#include "local/store.h"
#include "platform/opener.h"
#include "server/answers.h"
#include "server/api.h"
#include "server/respond.h"
#include "server/serve.h"

namespace tw::server {

void addDeskRoutes(Router& api, server& srv) {
  api.handle("POST /api/folder/open", [&srv](Request&, ResponseWriter& w) {
    auto store = storeOr500(srv, w);
    if (!store) return;
    Status st = platform::openAndWait(store->Folder);
    if (!st) return respondError(w, 500, st.error().message());
    respond(w, 200, OkAnswer{});
  });

  api.handle("POST /api/quit", [&srv](Request&, ResponseWriter& w) {
    // The answer goes out first; the shutdown then lets this request finish.
    respond(w, 200, OkAnswer{});
    (void)w.flush();
    if (srv.quit) srv.quit();
  });
}

}  // namespace tw::server
