// The handler tree: the outer guard, the outer router with its guards, and the inner router of
// the workbench API, whose route groups are all registered here.
#include "agent/guard.h"
#include "agent/handler.h"
#include "local/store.h"
#include "server/api.h"
#include "server/public_files.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/serve.h"

namespace tw::server {

namespace {

constexpr std::string_view kCookieName = "tw2_session";

// The agent-token check of the store.
bool hasAgentToken(local::Store& store, const std::string& token) {
  return store.HasToken(token);
}

}  // namespace

std::shared_ptr<local::Store> server::storeRef() const {
  std::lock_guard lock(storeMu);
  return store;
}

std::optional<std::string> firstCookie(const Headers& h, std::string_view name) {
  for (std::string_view line : h.values("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

Handler server::routes() {
  server& srv = *this;
  const std::string origin = "http://" + host;

  // ---- inner router: the workbench API, one registration per area ----
  auto api = std::make_shared<Router>();
  addWorkflowRoutes(*api, srv);    // the board and the catalogue (workflow_routes.cpp)
  addRunRoutes(*api, srv);         // runs, history and downloads (run_routes.cpp)
  addDeskRoutes(*api, srv);        // the files folder and quitting (desk_routes.cpp)
  addCredentialRoutes(*api, srv);  // credentials (credential_routes.cpp)
  addTriggerRoutes(*api, srv);     // timers and webhook addresses (trigger_routes.cpp)
  addTransferRoutes(*api, srv);    // workspace export (transfer_routes.cpp)
  addAgentClientRoutes(*api, srv);  // agent setup tokens and revoking (agent_client_routes.cpp)
  // The agent client list joins here.

  // ---- outer router ----
  auto outer = std::make_shared<Router>();

  // Launch: the one-time key buys the session cookie.
  outer->handle("GET /open/{key}", [&srv](Request&, ResponseWriter& w, const PathValues& v) {
    std::lock_guard lock(srv.mu);
    if (!srv.launchKey.empty() && constantTimeEqual(v.get("key"), srv.launchKey)) {
      srv.launchKey.clear();
      w.headers().add("Set-Cookie", std::string(kCookieName) + "=" + srv.session +
                                        "; Path=/; HttpOnly; SameSite=Strict");
      w.headers().set("Location", "/");
      w.writeHeader(303);
      return;
    }
    respondError(w, 403, "启动链接已使用，请重新打开应用");
  });

  // Workbench guard: the session cookie, and the workbench's own Origin on every change.
  outer->handle("/api/", [&srv, api, origin](Request& req, ResponseWriter& w) {
    auto cookie = firstCookie(req.headers, kCookieName);
    if (!cookie || srv.session.empty() || !constantTimeEqual(*cookie, srv.session))
      return respondError(w, 401, "请从应用重新打开工作台");
    if (req.method != "GET" && req.headers.get("Origin") != origin)
      return respondError(w, 403, "请在本机工作台执行这个操作");
    api->serve(req, w);
  });

  // The agent interface behind its token guard.
  auto agentHandler = agent::NewObserved(
      agent::WorkspaceStore([&srv] { return srv.storeRef(); }),
      [&srv](Request& req, const std::string& name) { recordAgentVisit(srv, req, name); });
  Handler agent = agent::guard(
      [&srv](const std::string& token) {
        auto store = srv.storeRef();
        return store && hasAgentToken(*store, token);
      },
      srv.seen,
      [agentHandler](Request& req, ResponseWriter& w) { agentHandler->ServeHTTP(req, w); });
  outer->handle("/mcp", agent);
  outer->handle("/agent/", agent);

  // Deliveries of other local programs; the store checks the token (trigger_routes.cpp).
  addHookRoute(*outer, srv);

  // Everything else: the workbench files.
  outer->handle("/", [](Request& req, ResponseWriter& w) { serveFiles(publicFiles(), req, w); });

  // ---- outer guard ----
  return [&srv, outer, origin](Request& req, ResponseWriter& w) {
    setSecurityHeaders(w.headers());
    auto hosts = req.headers.values("Host");
    if (hosts.size() != 1 || hosts[0] != srv.host) return respondError(w, 403, "本机地址不匹配");
    std::string_view o = req.headers.get("Origin");
    if (!o.empty() && o != origin) return respondError(w, 403, "来源不匹配");
    outer->serve(req, w);
  };
}

}  // namespace tw::server
