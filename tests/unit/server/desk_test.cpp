#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Puts a fake xdg-open first on the search path; it records the URL it was given.
class FakeOpener {
 public:
  FakeOpener() {
    dir_ = fs::temp_directory_path() / ("tw-opener-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    fs::path script = dir_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (dir_ / "opened.tmp").string()
                          << "\"\nmv \"" << (dir_ / "opened.tmp").string() << "\" \""
                          << (dir_ / "opened").string() << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeOpener() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The URL opened, waiting a little for the background command.
  std::string opened() {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(dir_ / "opened");
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        fs::remove(dir_ / "opened");
        return ss.str();
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

 private:
  fs::path dir_;
  std::string oldPath_;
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
  std::string key;
  for (int i = 0; i < 200 && key.empty(); ++i) {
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
  EXPECT_EQ(desk.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(wc.ctx.done());

  // The slot is empty again once the menu has ended.
  std::string after = s->launchKey;
  twOpenDesk();
  EXPECT_EQ(s->launchKey, after);
}

}  // namespace
}  // namespace tw::server
