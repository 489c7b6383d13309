#pragma once
// The agent interface behind the token guard: the REST routes under /agent/ and the MCP
// endpoint /mcp, on one router of their own.
#include "server/http_server.h"
#include "server/router.h"

namespace tw::agent {

class Handler {
 public:
  Handler();
  // Cache-Control no-store on every answer, then the router: an unknown path gets its 404,
  // a known one with another method its 405.
  void ServeHTTP(server::Request& req, server::ResponseWriter& w) const;

 private:
  // The schema, workflow, preview, credential and MCP routes register here as they are built;
  // until then every agent path is unknown.
  server::Router router_;
};

}  // namespace tw::agent
