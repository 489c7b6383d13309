#include "server/serve.h"

#include "base/thread.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/token.h"
#include "engine/code/code.h"
#include "engine/code/compile_cache.h"
#include "local/store.h"
#include "platform/menu.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "platform/system_vault.h"
#include "server/options.h"
#include "server/respond.h"

namespace tw::server {

namespace {

// ---- signals --------------------------------------------------------------------------------

// SIGINT and SIGTERM are turned into a byte on a pipe; a watcher task reads it and quits.
int gSignalPipe[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char b = 1;
  (void)!::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

void setSignalHandling(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

class SignalWatch {
 public:
  // Starts watching; `quit` is called on the first SIGINT or SIGTERM.
  explicit SignalWatch(std::function<void()> quit) {
    if (gSignalPipe[0] < 0 && ::pipe(gSignalPipe) != 0) return;
    setSignalHandling(onSignal);
    thread_ = std::thread([quit = std::move(quit)] {
      char b = 0;
      for (;;) {
        ssize_t n = ::read(gSignalPipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1 && b == 1) quit();
        return;
      }
    });
  }
  ~SignalWatch() {
    if (!thread_.joinable()) return;
    char stop = 0;
    (void)!::write(gSignalPipe[1], &stop, 1);
    thread_.join();
  }
  // Back to the default: a second Ctrl-C ends the process at once.
  static void restoreDefaults() { setSignalHandling(SIG_DFL); }

 private:
  std::thread thread_;
};

// ---- shutdown steps -------------------------------------------------------------------------

// Steps registered during start-up, run last registered first on the way out.
class ShutdownSteps {
 public:
  ~ShutdownSteps() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// The timer loop of the store, until the run context ends.
void runSchedules(local::Store& store, const Context& ctx) {
  store.RunSchedules(ctx);
}

// A signal raised once, awaited by others.
class Event {
 public:
  // Notifies under the lock: a waiter may destroy the event as soon as it sees it raised.
  void raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

void writeStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// ---- the menu actions' slot -----------------------------------------------------------------

std::mutex gSlotMu;
std::shared_ptr<server> gSlot;

std::shared_ptr<server> slotServer() {
  std::lock_guard lock(gSlotMu);
  return gSlot;
}

void setSlot(std::shared_ptr<server> s) {
  std::lock_guard lock(gSlotMu);
  gSlot = std::move(s);
}

std::string defaultDataFolder(const std::string& configDir) {
  std::string dir = configDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/Tarnwheel 2";
}

// Steps 3 to 16 of start-up and shutdown. Returns the program's result.
Status run(const Options& opts) {
  // Declared before the shutdown steps so that they are still alive while the steps run.
  std::optional<Listener> listener;
  std::shared_ptr<local::Store> store;
  std::shared_ptr<server> srv;
  std::optional<HttpServer> http;
  Event timerLoopDone;
  std::optional<SignalWatch> signals;
  std::optional<Context::WithCancel> runCtx;
  ShutdownSteps steps;

  // 3. The port first: a busy port must fail before any workspace is touched.
  auto ln = Listener::listen("127.0.0.1", opts.port);
  if (!ln) return fail(wrap("无法打开本地端口 " + std::to_string(opts.port) + ": ", ln.error()));
  listener.emplace(std::move(*ln));
  steps.add([&] { listener->close(); });

  // Compiles are kept from one session to the next, those of a workspace's checks too.
  if (auto cache = platform::userCacheDir())
    engine::setCompileCacheFolder(*cache + "/tarnwheel2/compiled");

  // 4, 5. The workspace.
  std::string folder = TRY(local::ActiveWorkspace(opts.data));
  std::shared_ptr<platform::CredentialVault> vault = TRY(platform::SystemVault::forUser());
  store = TRY(local::OpenWithVault(folder, std::move(vault)));
  steps.add([&] { store->Close(); });
  // The first code step after start-up should wait neither for a worker to start nor for its
  // code to be compiled.
  if (auto code = store->PublishedCode(); code && !code->empty())
    engine::prepareCodeWorker(std::move(*code));

  // 6. The run context; quit cancels it and hands the signals back to their default handling.
  runCtx.emplace(Context::background().withCancel());
  Context ctx = runCtx->ctx;
  std::function<void()> quit = [cancel = runCtx->cancel] {
    cancel();
    SignalWatch::restoreDefaults();
  };
  signals.emplace(quit);
  steps.add([quit] { quit(); });

  // 7. The desktop client keeps our standard input open for as long as it wants us to live.
  if (opts.desktopChild) {
    std::thread([quit] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
      }
      quit();
    }).detach();
  }

  // 8. The timer loop, awaited before the store closes.
  // On a stack of our own size, like every thread that reads stored JSON.
  startDetachedThread([&, ctx] {
    runSchedules(*store, ctx);
    timerLoopDone.raise();
  });
  steps.add([&, quit] {
    quit();
    timerLoopDone.wait();
  });

  // 9. The server record.
  srv = std::make_shared<server>();
  srv->store = store;
  srv->host = listener->address();
  srv->session = Token();
  srv->launchKey = Token();
  srv->desktopChild = opts.desktopChild;
  srv->workspaceBase = opts.data;
  srv->quit = quit;

  // 10. Handler tree and HTTP server. The handler keeps the server record alive for a request
  // that outlives the shutdown (see step 15).
  http.emplace([srv, tree = srv->routes()](Request& req, ResponseWriter& w) { tree(req, w); },
               httpOptions());

  // 11. The three lines; a desktop client reads them.
  std::string link = launchLink(srv->host, srv->launchKey);
  writeStdout("Tarnwheel 2 · 本机工作台\n" + link + "\n本地文件目录 " + store->Folder + "\n");

  // 12.
  if (!opts.noOpen && !browser(link)) logLine("请在浏览器打开上方地址");

  // 13. Serve; the result lands in a slot with room for one value.
  std::mutex servedMu;
  std::condition_variable_any servedCv;
  std::optional<Status> served;
  std::thread serving([&] {
    Status r = http->serve(*listener);
    {
      std::lock_guard lock(servedMu);
      served = r;
    }
    servedCv.notify_all();
  });

  // 14.
  if (!opts.noOpen) runDesktop(ctx, srv);

  // 15. Whichever comes first: a serving failure or the end of the run context.
  Status result;
  bool servingEnded = false;
  {
    std::unique_lock lock(servedMu);
    ctx.wait(servedCv, lock, [&] { return served.has_value(); });
    if (served) {
      result = *served;
      servingEnded = true;
    }
  }
  if (!servingEnded) {
    auto deadline = Context::background().withTimeout(std::chrono::seconds(5));
    result = http->shutdown(deadline);
    if (!result) {
      // Requests still running: their connections go. A handler stuck on something else (an
      // opener that hangs) is not waited for; it holds what it uses until it ends.
      result = http->close();
      http->abandon();
    }
  }
  serving.join();
  return result;
  // 16. The shutdown steps run here, last registered first.
}

}  // namespace

HttpOptions httpOptions() {
  HttpOptions o;
  o.headerLimit = 65536;
  o.readHeaderTimeout = std::chrono::seconds(10);
  o.idleTimeout = std::chrono::seconds(120);
  Headers security;
  setSecurityHeaders(security);
  o.baseHeaders = security.all();
  return o;
}

std::string launchLink(const std::string& host, const std::string& key) {
  return "http://" + host + "/open/" + key;
}

Status browser(const std::string& url) {
  return platform::openExternal(url);
}

void runDesktop(const Context& ctx, const std::shared_ptr<server>& s) {
  setSlot(s);
  {
    std::stop_callback stopMenu(ctx.token(), [] { platform::twStopMenu(); });
    platform::twRunMenu();
  }
  setSlot(nullptr);
}

int serve(int argc, char** argv) {
  // Writes to a closed socket or pipe report an error instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);

  // 1. The default of `data`.
  auto config = platform::userConfigDir();
  if (!config) {
    logLine(config.error().message());
    return 1;
  }
  std::string defaultData = defaultDataFolder(*config);

  // 2. Options.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = parseOptions(args, defaultData);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::fputs(usage(defaultData).c_str(), stderr);
    return 0;
  }
  if (auto* e = std::get_if<OptionError>(&parsed)) {
    std::fputs((e->message + "\n" + usage(defaultData)).c_str(), stderr);
    return 2;
  }

  Status st = run(std::get<Options>(parsed));
  if (!st) {
    logLine(st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace tw::server

extern "C" void twOpenDesk() {
  auto s = tw::server::slotServer();
  if (!s) return;
  std::string link;
  {
    std::lock_guard lock(s->mu);
    s->launchKey = tw::Token();
    link = tw::server::launchLink(s->host, s->launchKey);
  }
  (void)tw::server::browser(link);
}

extern "C" void twQuitDesk() {
  if (auto s = tw::server::slotServer(); s && s->quit) s->quit();
}
