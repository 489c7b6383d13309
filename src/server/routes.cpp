// The handler tree: the outer guard, the outer router with its guards, and the inner router of
// the workbench API.
#include <cctype>

#include "local/store.h"
#include "server/api.h"
#include "server/public_files.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/serve.h"

namespace tw::server {

namespace {

constexpr std::string_view kCookieName = "tw2_session";

bool iequalsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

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

  // ---- inner router: the workbench API ----
  auto api = std::make_shared<Router>();
  addWorkflowRoutes(*api, srv);
  // The routes of credentials, workspace transfer and agent clients join here.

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

  // Agent guard: a bearer token of the store.
  Handler agent = [&srv](Request& req, ResponseWriter& w) {
    std::string_view auth = req.headers.get("Authorization");
    auto space = auth.find(' ');
    bool accepted = false;
    if (space != std::string_view::npos && iequalsAscii(auth.substr(0, space), "Bearer")) {
      std::string_view token = auth.substr(space + 1);
      while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
      auto store = srv.storeRef();
      accepted = store && hasAgentToken(*store, std::string(token));
    }
    if (!accepted) return respondError(w, 401, "需要有效的 Agent 连接密钥");
    // The setup guide's connection probe does not count as a connected agent.
    if (req.headers.get("X-Tarnwheel-Config-Check") != "1")
      srv.seen.store(true, std::memory_order_release);
    req.body->setLimit(2 * MiB);
    // The MCP endpoint and the agent REST API are served here once they exist.
    notFound(req, w);
  };
  outer->handle("/mcp", agent);
  outer->handle("/agent/", agent);

  // The webhook endpoint (POST /hooks/{id}/{token}) joins here with the webhooks of the store.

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
