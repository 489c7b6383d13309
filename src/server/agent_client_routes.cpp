// The workbench routes that hand out and revoke agent access, and the recording of visits of
// identified agent clients.
#include "agent/client_id.h"
#include "agent/token_digest.h"
#include "local/store.h"
#include "server/answers.h"
#include "server/api.h"
#include "server/respond.h"
#include "server/serve.h"

namespace tw::server {

namespace {

struct AgentConfigAnswer {
  std::string url;
  std::string mcpUrl;
  std::string token;
  std::string folder;
};
BOOST_DESCRIBE_STRUCT(AgentConfigAnswer, (), (url, mcpUrl, token, folder))

// The token this process made for `client`, or a new one; srv.mu held. Showing the guide again
// or configuring the same client twice reuses it.
Result<std::string> setupTokenLocked(server& srv, local::Store& store, const std::string& client) {
  if (auto it = srv.agentTokens.find(client); it != srv.agentTokens.end()) return it->second;
  std::string token = TRY(store.CreateClientToken(client));
  srv.agentTokens[client] = token;
  return token;
}

}  // namespace

void addAgentClientRoutes(Router& api, server& srv) {
  api.handle("GET /api/agent/config", [&srv](Request& req, ResponseWriter& w) {
    std::string client = queryValue(req.query(), "client").value_or("");
    if (!client.empty() && client != "other" && !agent::InCatalogue(client))
      return respondError(w, 400, "未知客户端");
    auto store = storeOr500(srv, w);
    if (!store) return;
    Result<std::string> token;
    {
      std::lock_guard lock(srv.mu);
      token = setupTokenLocked(srv, *store, client);
    }
    if (!token) return respondError(w, statusOf(token.error()), token.error().message());
    respond(w, 200,
            AgentConfigAnswer{.url = "http://" + srv.host + "/agent",
                              .mcpUrl = "http://" + srv.host + "/mcp",
                              .token = *token,
                              .folder = store->Folder});
  });

  api.handle("POST /api/agent/revoke", [&srv](Request&, ResponseWriter& w) {
    auto store = storeOr500(srv, w);
    if (!store) return;
    std::lock_guard lock(srv.mu);
    Status st = store->Revoke();
    if (st) {
      srv.agentTokens.clear();
      srv.seen.store(false, std::memory_order_release);
    }
    result(w, st, OkAnswer{});
  });
}

void recordAgentVisit(server& srv, Request& req, const std::string& name) {
  std::string client = agent::ClientID(name);
  const std::string token(agent::CallerToken(req.headers.get("Authorization")));
  auto store = srv.storeRef();
  if (!store) return;
  std::lock_guard lock(srv.mu);
  if (!store->HasToken(token)) return;
  if (client.empty()) client = store->ClientForToken(token);
  if (!client.empty()) store->RecordClientVisit(client, token);
}

}  // namespace tw::server
