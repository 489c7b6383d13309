// Entry: the code-worker switch comes before anything else; then the server.
#include <string_view>

#if __has_include("engine/code/worker.h")
#include "engine/code/worker.h"
#define TW_HAVE_CODE_WORKER 1
#endif
#include "server/serve.h"

int main(int argc, char** argv) {
#ifdef TW_HAVE_CODE_WORKER
  // Exactly one argument, and exactly this one; anything more is an ordinary (failing) start.
  if (argc == 2 && std::string_view(argv[1]) == "--tarnwheel-code-worker")
    return tw::engine::runCodeWorker();
#endif
  return tw::server::serve(argc, argv);
}
