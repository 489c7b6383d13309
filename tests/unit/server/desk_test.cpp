#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "server/serve.h"

namespace tw::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a fake xdg-open first on the search path; it writes the URL it was given into a pipe
// that the test reads.
class FakeOpener {
 public:
  FakeOpener() {
    dir_ = fs::temp_directory_path() / ("tw-opener-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::path fifo = dir_ / "opened";
    ::mkfifo(fifo.c_str(), 0600);
    // Open for reading now, so that the opener's write never blocks.
    fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    fs::path script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << fifo.string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeOpener() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    if (fd_ >= 0) ::close(fd_);
    fs::remove_all(dir_);
  }
  // The URL opened: waits until the background command has written it and closed the pipe.
  std::string opened() {
    std::string out;
    auto guard = std::chrono::steady_clock::now() + 60s;  // only against a hang
    while (std::chrono::steady_clock::now() < guard) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        return out;  // the writer has closed
      }
    }
    return out;
  }

 private:
  fs::path dir_;
  std::string oldPath_;
  int fd_ = -1;
};

TEST(Desk, BrowserStartsTheOpenerWithoutWaiting) {
  FakeOpener opener;
  ASSERT_TRUE(browser("http://127.0.0.1:1/open/x"));
  EXPECT_EQ(opener.opened(), "http://127.0.0.1:1/open/x");
}

TEST(Desk, BrowserReportsAMissingOpener) {
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto st = browser("http://x");
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_FALSE(st);
}

TEST(Desk, MenuActionsReachTheRunningServer) {
  FakeOpener opener;
  auto s = std::make_shared<server>();
  s->host = "127.0.0.1:4242";
  s->launchKey = "first";
  auto wc = Context::background().withCancel();
  s->quit = wc.cancel;

  twOpenDesk();  // no server in the slot yet: nothing happens
  EXPECT_EQ(s->launchKey, "first");

  auto desk = std::async(std::launch::async, [&] { runDesktop(wc.ctx, s); });
  // Until the menu has filled the slot, the action does nothing.
  std::string key;
  auto guard = std::chrono::steady_clock::now() + 60s;  // only against a hang
  while (key.empty() && std::chrono::steady_clock::now() < guard) {
    twOpenDesk();
    std::lock_guard lock(s->mu);
    if (s->launchKey != "first")
      key = s->launchKey;
    else
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(opener.opened(), "http://127.0.0.1:4242/open/" + key);

  EXPECT_EQ(desk.wait_for(50ms), std::future_status::timeout);  // the menu runs until quit
  twQuitDesk();
  EXPECT_EQ(desk.wait_for(60s), std::future_status::ready);  // only against a hang
  EXPECT_TRUE(wc.ctx.done());

  // The slot is empty again once the menu has ended.
  std::string after = s->launchKey;
  twOpenDesk();
  EXPECT_EQ(s->launchKey, after);
}

}  // namespace
}  // namespace tw::server
