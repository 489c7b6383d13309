#include "server/serve.h"

namespace tw::server {

// Until the workbench routes exist every request gets the plain 404.
Handler server::routes() {
  return notFound;
}

}  // namespace tw::server
