// Entry: the code-worker switch comes before anything else.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("Tarnwheel 2 · 本机工作台");
  return 0;
}
