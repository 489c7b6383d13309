#pragma once
// Internal to src/server: the pieces of the handler tree that routes.cpp assembles.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_server.h"
#include "server/router.h"

namespace tw::local {
class Store;
}

namespace tw::server {

struct server;

// The store for one request; without one the request is answered 500 here and null returned.
std::shared_ptr<local::Store> storeOr500(server& srv, ResponseWriter& w);

// The route groups of the workbench API on the inner router; routes.cpp registers each.
// The board and the catalogue: state, trash, rename, delete, publish (workflow_routes.cpp).
void addWorkflowRoutes(Router& api, server& srv);
// Runs: start, detail, history, follow-ups, step outputs, downloads (run_routes.cpp).
void addRunRoutes(Router& api, server& srv);
// The desktop side: opening the files folder and quitting (desk_routes.cpp).
void addDeskRoutes(Router& api, server& srv);
// The credential routes of the same API (credential_routes.cpp).
void addCredentialRoutes(Router& api, server& srv);
// Timers and webhook addresses (trigger_routes.cpp).
void addTriggerRoutes(Router& api, server& srv);
// The webhook endpoint POST /hooks/{id}/{token} on the outer router (trigger_routes.cpp).
void addHookRoute(Router& outer, server& srv);
// Workspace transfer: the encrypted export (transfer_routes.cpp).
void addTransferRoutes(Router& api, server& srv);

// Agent access: the setup token and revoking it (agent_client_routes.cpp).
void addAgentClientRoutes(Router& api, server& srv);
// Records the visit of an agent client that the MCP endpoint identified by its announced name.
void recordAgentVisit(server& srv, Request& req, const std::string& name);

// The first cookie called `name` among all Cookie headers.
std::optional<std::string> firstCookie(const Headers& h, std::string_view name);

}  // namespace tw::server
