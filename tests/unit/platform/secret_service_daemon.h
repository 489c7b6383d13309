#pragma once
// A real Secret Service for tests: a private session bus (dbus-run-session) with an unlocked
// gnome-keyring-daemon on it, and HOME and XDG_* pointed at a temporary folder so that nothing
// touches the user's own keyring. The test process's environment is switched to that bus while
// the object lives. The script ends the daemon and the bus when its standard input closes, so
// they go away with the test even when it crashes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "../../support/temp_dir.h"

extern char** environ;

namespace tw::testing {

class SecretServiceDaemon {
 public:
  // The names the fixture points at its own folders.
  static constexpr const char* kEnvNames[] = {"HOME",
                                              "XDG_CONFIG_HOME",
                                              "XDG_DATA_HOME",
                                              "XDG_CACHE_HOME",
                                              "XDG_STATE_HOME",
                                              "XDG_RUNTIME_DIR",
                                              "DBUS_SESSION_BUS_ADDRESS",
                                              "DISPLAY",
                                              "WAYLAND_DISPLAY"};

  SecretServiceDaemon() {
    for (const char* name : kEnvNames) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    for (const char* sub : {"config", "data", "cache", "state", "run"}) {
      ::mkdir((home_ / sub).c_str(), 0700);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Headless: the service's unlock prompt cannot be shown and comes back dismissed.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }

  ~SecretServiceDaemon() {
    stop();
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  // Starts the bus and the daemon and waits until the service's name is on the bus. Returns
  // the bus address, or an empty string when the start failed.
  std::string start() {
    const char* script =
        "printf %s tw-test-password | gnome-keyring-daemon --unlock --components=secrets "
        "--foreground >/dev/null 2>&1 &\n"
        "daemon=$!\n"
        "gdbus wait --session --timeout 60 org.freedesktop.secrets || exit 1\n"
        "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\"\n"
        "read -r _\n"
        "kill $daemon; wait $daemon\n";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const char* argv[] = {"dbus-run-session", "--", "sh", "-c", script, nullptr};
    int rc = ::posix_spawnp(&pid_, "dbus-run-session", &fa, nullptr, const_cast<char* const*>(argv),
                            environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return {};
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) return {};
    address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    return address_;
  }

  // Ends the daemon and the bus and waits for them.
  void stop() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
    if (pid_ > 0) {
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  const std::string& address() const { return address_; }
  const TempDir& home() const { return home_; }

 private:
  TempDir home_;
  std::map<std::string, std::optional<std::string>> saved_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::string address_;
};

// One daemon per test process, started on first use and left running until the process ends:
// GLib keeps the session bus connection it made for the life of the process.
inline SecretServiceDaemon& sharedSecretService() {
  static SecretServiceDaemon* daemon = [] {
    auto* d = new SecretServiceDaemon();
    d->start();
    return d;
  }();
  return *daemon;
}

}  // namespace tw::testing
