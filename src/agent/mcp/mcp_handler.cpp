#include "agent/mcp/mcp_handler.h"

#include <algorithm>

#include "agent/errors.h"
#include "agent/guard.h"

namespace tw::agent::mcp {

server::Handler mcpHandler(std::shared_ptr<Store> store, Observer observer, ToolWait wait) {
  auto registry = std::make_shared<ToolRegistry>(store, wait);
  auto endpoint = std::make_shared<Endpoint>(
      ServerInfo{std::string(kServerName), std::string(kServerVersion), Instructions()});
  return [registry, endpoint, observer = std::move(observer)](server::Request& req,
                                                             server::ResponseWriter& w) {
    Incoming in;
    in.method = req.method;
    ToolSet tools;
    if (req.method == "POST") {
      auto refreshed = registry->refresh();
      if (!refreshed) return replyError(w, refreshed.error());
      tools = std::move(*refreshed);
      auto body = req.readBody(std::min(kBodyLimit, kGuardBodyLimit));
      if (body) {
        in.body = std::move(*body);
      } else if (body.error().is(server::ErrBodyTooLarge)) {
        in.bodyTooLarge = true;
      } else {
        in.bodyError = body.error().message();
      }
    }
    in.contentType = req.headers.get("Content-Type");
    in.versionHeader = req.headers.get("MCP-Protocol-Version");
    in.methodHeader = req.headers.get("Mcp-Method");
    in.call.authorization = req.headers.get("Authorization");

    VisitFn visit;
    if (observer && req.headers.get("X-Tarnwheel-Config-Check") != "1") {
      visit = [&](const std::string& client) {
        if (client != kProbeClient) observer(req, client);
      };
    }
    Outgoing out = endpoint->serve(in, tools, visit);
    if (!out.allow.empty()) w.headers().set("Allow", out.allow);
    if (!out.body.empty()) w.headers().set("Content-Type", "application/json");
    w.writeHeader(out.status);
    if (!out.body.empty()) (void)w.write(out.body);
  };
}

}  // namespace tw::agent::mcp
