#include "agent/handler.h"

#include "agent/mcp/mcp_handler.h"
#include "agent/rest.h"

namespace tw::agent {

Handler::Handler(std::shared_ptr<Store> store, VisitObserver observer)
    : store_(std::move(store)), observer_(std::move(observer)) {
  addRestRoutes(router_, store_);
  router_.handle("/mcp", mcp::mcpHandler(store_, observer_));
}

void Handler::ServeHTTP(server::Request& req, server::ResponseWriter& w) const {
  w.headers().set("Cache-Control", "no-store");
  router_.serve(req, w);
}

std::shared_ptr<Handler> NewObserved(std::shared_ptr<Store> store, VisitObserver observer) {
  return std::make_shared<Handler>(std::move(store), std::move(observer));
}

}  // namespace tw::agent
