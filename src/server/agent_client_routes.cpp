// The workbench routes that hand out and revoke agent access, and the recording of visits of
// identified agent clients.
#include <ctime>
#include <map>

#include "agent/client_id.h"
#include "agent/token_digest.h"
#include "agent/probe.h"
#include "clients/manager.h"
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

// One agent client as the connection guide shows it.
struct ClientStatus {
  clients::Client client;
  bool connected = false;
  bool configVerified = false;
};
BOOST_DESCRIBE_STRUCT(ClientStatus, (), (client, connected, configVerified))
TW_JSON_INLINE(ClientStatus, client)

struct ClientsAnswer {
  std::vector<ClientStatus> clients;
};
BOOST_DESCRIBE_STRUCT(ClientsAnswer, (), (clients))

struct ConfigureAnswer {
  ClientStatus client;
};
BOOST_DESCRIBE_STRUCT(ConfigureAnswer, (), (client))

struct EmptyRequest {};
BOOST_DESCRIBE_STRUCT(EmptyRequest, (), ())

// Probe results of one request, so that a token is checked at most once per request.
using ProbeCache = std::map<std::string, bool>;

constexpr std::int64_t kRecentSeconds = 15 * 60;

std::shared_ptr<clients::Manager> managerLocked(server& srv) {
  if (!srv.clientManager) srv.clientManager = clients::Manager::New();
  return srv.clientManager;
}

std::shared_ptr<clients::Manager> manager(server& srv) {
  std::lock_guard lock(srv.mu);
  return managerLocked(srv);
}

ClientStatus checkedClient(local::Store& store, const std::string& mcp,
                           const clients::Client& client, ProbeCache& cache) {
  ClientStatus s{.client = client};
  local::AgentVisit visit = store.ClientVisit(client.id);
  const bool recent = !visit.empty() &&
                      static_cast<std::int64_t>(std::time(nullptr)) - visit.seenAt < kRecentSeconds;
  if (!client.Token.empty()) {
    if (!store.HasToken(client.Token)) {
      s.client.note = "当前配置的密钥已失效，请打开连接指南更新密钥。";
      return s;
    }
    const bool matches =
        !visit.empty() && agent::DigestsEqual(agent::DigestToken(client.Token), visit.digest);
    if (recent && matches) {
      s.connected = true;
      s.client.note = "最近 15 分钟内，此客户端已通过 MCP 连接 Tarnwheel。";
      return s;
    }
    auto it = cache.find(client.Token);
    if (it == cache.end())
      it = cache.emplace(client.Token, agent::Probe(Context::background(), mcp, client.Token)).first;
    s.configVerified = it->second;
    s.connected = matches && s.configVerified;
    if (!s.configVerified) {
      s.client.note = "已找到配置，本次未能读取 MCP 工具。请刷新重试。";
    } else if (matches) {
      s.client.note = "已收到过此客户端的 MCP 请求，当前配置也已验证可用。";
    } else {
      s.client.note = "配置可用。请在客户端启用或信任 Tarnwheel，首次连通后会显示「已连接」。";
    }
    return s;
  }
  if (recent && !client.HasEntry) {
    s.connected = true;
    s.client.note = "最近 15 分钟内已收到此连接经过认证的 MCP 请求。";
  }
  return s;
}

// The token this process made for `client`, or a new one; srv.mu held. Showing the guide again
// or configuring the same client twice reuses it.
Result<std::string> setupTokenLocked(server& srv, local::Store& store, const std::string& client) {
  if (auto it = srv.agentTokens.find(client); it != srv.agentTokens.end()) return it->second;
  std::string token = TRY(store.CreateClientToken(client));
  srv.agentTokens[client] = token;
  return token;
}

// Writes the client's connection into its configuration file unless it already works; srv.mu
// held.
Result<clients::Client> configureClientLocked(server& srv, local::Store& store,
                                              const std::string& id, const std::string& mcp) {
  auto mgr = managerLocked(srv);
  auto [client, known] = mgr->Lookup(id, mcp);
  if (!known) return fail("未知客户端");
  if (client.configured && store.HasToken(client.Token)) return client;
  if (!client.canConfigure) return fail("此配置请查看连接指南");
  const bool isNew = !srv.agentTokens.contains(id);
  std::string token = TRY(setupTokenLocked(srv, store, id));
  Status st = mgr->Configure(id, mcp, token);
  if (!st) {
    if (isNew) {
      srv.agentTokens.erase(id);
      TRY_STATUS(store.DiscardToken(token));
    }
    return fail(st.error());
  }
  return mgr->Lookup(id, mcp).first;
}

}  // namespace

void addAgentClientRoutes(Router& api, server& srv) {
  api.handle("GET /api/agent/clients", [&srv](Request&, ResponseWriter& w) {
    auto store = storeOr500(srv, w);
    if (!store) return;
    const std::string mcp = "http://" + srv.host + "/mcp";
    ClientsAnswer answer;
    ProbeCache cache;
    for (const auto& c : manager(srv)->Scan(mcp))
      answer.clients.push_back(checkedClient(*store, mcp, c, cache));
    clients::Client other;
    other.id = "other";
    answer.clients.push_back(checkedClient(*store, mcp, other, cache));
    respond(w, 200, answer);
  });

  api.handle("POST /api/agent/clients/{id}/configure",
             [&srv](Request& req, ResponseWriter& w, const PathValues& v) {
               EmptyRequest in;
               if (!limitedBody(w, req, in, 1 << 20)) return;
               auto store = storeOr500(srv, w);
               if (!store) return;
               const std::string mcp = "http://" + srv.host + "/mcp";
               Result<clients::Client> client;
               {
                 std::lock_guard lock(srv.mu);
                 client = configureClientLocked(srv, *store, std::string(v.get("id")), mcp);
               }
               if (!client) return respondError(w, 409, client.error().message());
               ProbeCache cache;
               respond(w, 200, ConfigureAnswer{checkedClient(*store, mcp, *client, cache)});
             });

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
