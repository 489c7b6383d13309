#include "agent/handler.h"

namespace tw::agent {

Handler::Handler() = default;

void Handler::ServeHTTP(server::Request& req, server::ResponseWriter& w) const {
  w.headers().set("Cache-Control", "no-store");
  router_.serve(req, w);
}

}  // namespace tw::agent
