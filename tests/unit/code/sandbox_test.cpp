#include "engine/code/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tw::engine {
namespace {

// Runs in a child of its own: the filter cannot be taken off again.
[[noreturn]] void probe() {
  if (!dropWorkerPrivileges()) _exit(10);
  if (open("/etc/hostname", O_RDONLY) != -1 || errno != EPERM) _exit(11);
  if (openat(AT_FDCWD, "/tmp/tw-sandbox-probe", O_WRONLY | O_CREAT, 0600) != -1) _exit(12);
  if (socket(AF_INET, SOCK_STREAM, 0) != -1 || errno != EPERM) _exit(13);
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  execv("/bin/true", argv);
  if (errno != EPERM) _exit(14);
  if (fork() != -1) _exit(15);
  // What the engine needs still works: memory, threads, the pipe it answers on.
  std::vector<char> big(64 << 20, 1);
  int seen = 0;
  std::thread([&] { seen = big[12345]; }).join();
  if (seen != 1) _exit(16);
  if (write(STDOUT_FILENO, "", 0) != 0) _exit(17);
  _exit(0);
}

TEST(Sandbox, BlockedCallsFailAndThreadsStillWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(probe(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tw::engine
