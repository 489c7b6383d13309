// Entry: the code-worker switch comes before anything else.
#include <cstdio>
#include <cstring>

#include "engine/code/worker.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], tw::engine::kCodeWorkerSwitch) == 0) {
    return tw::engine::runCodeWorker();
  }
  std::puts("Tarnwheel 2 · 本机工作台");
  return 0;
}
