#pragma once
// The agent interface behind the token guard: the REST routes under /agent/ and the MCP
// endpoint /mcp, on one router of their own.
#include <functional>
#include <memory>
#include <string>

#include "agent/agent_store.h"
#include "server/http_server.h"
#include "server/router.h"

namespace tw::agent {

// Told about an identified MCP client: the request and the client name it announced.
using VisitObserver = std::function<void(server::Request& req, const std::string& client)>;

class Handler {
 public:
  Handler(std::shared_ptr<Store> store, VisitObserver observer);
  // Cache-Control no-store on every answer, then the router: an unknown path gets its 404,
  // a known one with another method its 405.
  void ServeHTTP(server::Request& req, server::ResponseWriter& w) const;

 private:
  std::shared_ptr<Store> store_;
  VisitObserver observer_;  // for the MCP endpoint
  server::Router router_;
};

// The agent handler: the REST routes in their fixed order, then the MCP endpoint at /mcp.
std::shared_ptr<Handler> NewObserved(std::shared_ptr<Store> store, VisitObserver observer);

}  // namespace tw::agent
