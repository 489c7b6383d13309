// Entry: the code-worker switch comes before anything else; then the server.
#include <string_view>

#include "engine/code/worker.h"
#include "server/serve.h"

int main(int argc, char** argv) {
  // Exactly one argument, and exactly this one; anything more is an ordinary (failing) start.
  if (argc == 2 && std::string_view(argv[1]) == "--tarnwheel-code-worker")
    return tw::engine::runCodeWorker();
  return tw::server::serve(argc, argv);
}
