#pragma once
// Program entry and lifecycle: parse the command line, claim the loopback port, open the
// workspace, serve until asked to stop, and shut down in a fixed order.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "server/http_server.h"

namespace tw::local {
class Store;
}
namespace tw::clients {
class Manager;
}

namespace tw::server {

// One per process, created once the workspace is open; shared by every request handler and the
// menu actions.
struct server {
  std::shared_ptr<local::Store> store;  // read through storeRef; swapped only under storeMu
  std::string host;                     // "127.0.0.1:" + the listener's actual port
  std::string session;                  // session token, fixed for the life of the process
  std::string launchKey;      // one-time launch key; emptied when used, replaced by twOpenDesk
  std::mutex mu;              // guards launchKey and agentTokens
  std::string workspaceBase;  // the data option as given
  bool desktopChild = false;
  std::mutex transfer;  // held during a workspace export or import; only ever try-locked
  std::map<std::string, std::string> agentTokens;  // client id -> token made by this process
  std::shared_ptr<clients::Manager> clientManager;
  std::atomic<bool> seen{false};
  // Cancels the run context (starting the orderly shutdown) and returns SIGINT and SIGTERM to
  // their default handling; idempotent and callable from any thread.
  std::function<void()> quit;

  // The open store for one request. A request keeps the store it started with even if a
  // workspace import swaps it meanwhile.
  std::shared_ptr<local::Store> storeRef() const;
  mutable std::mutex storeMu;  // guards the `store` pointer itself

  // The handler tree (routes.cpp).
  Handler routes();
};

// The HTTP server's settings: read-header timeout 10 s, idle timeout 120 s, headers up to
// 65,536 bytes, and the security headers on the answers the server makes itself.
HttpOptions httpOptions();

// "http://" + host + "/open/" + key.
std::string launchLink(const std::string& host, const std::string& key);

// Opens `url` in the default browser without waiting; only the start can fail.
Status browser(const std::string& url);

// Fills the process-wide slot for the menu actions, runs the menu until `ctx` is cancelled, and
// clears the slot again.
void runDesktop(const Context& ctx, const std::shared_ptr<server>& s);

// The entry: returns the exit status (0 orderly shutdown or help, 1 start-up or serving
// failure, 2 unknown option or bad value).
int serve(int argc, char** argv);

}  // namespace tw::server

// Menu actions, called by the native menu code. They find the running server in the slot that
// runDesktop fills; without one they do nothing.
extern "C" {
// A fresh launch key (the previous one stops working), opened in the browser.
void twOpenDesk();
// Starts the orderly shutdown.
void twQuitDesk();
}
