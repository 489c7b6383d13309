#include "server/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "server/respond.h"
#include "server/serve.h"

namespace tw::server {
namespace {

using namespace std::chrono_literals;

// A raw HTTP/1.1 client, so that tests control every byte and see closes.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };

  // One response; nullopt when the connection ends or nothing comes within `timeout`.
  std::optional<Response> read(bool head = false, std::chrono::milliseconds timeout = 5s) {
    Response r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(timeout)) return std::nullopt;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    r.status = std::stoi(head_text.substr(9, 3));
    size_t pos = head_text.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head_text.find("\r\n", pos + 2);
      std::string line =
          head_text.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(colon + 2);
      pos = next;
    }
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.headers.count("content-length")) {
      size_t n = std::stoul(r.headers["content-length"]);
      while (buf_.size() < n)
        if (!fill(timeout)) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (r.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill(timeout)) return std::nullopt;
        size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + n + 2)
          if (!fill(timeout)) return std::nullopt;
        r.body += buf_.substr(eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    } else {
      while (fill(timeout)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // True when the server has closed the connection already (data before that is dropped).
  bool closedNow() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
      if (n <= 0) return true;
    }
  }
  int fd() const { return fd_; }

  // True when the server closes the connection within `timeout` (data before that is dropped).
  bool closedWithin(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A server on a free port, served on a background thread.
class Running {
 public:
  explicit Running(Handler h, HttpOptions o = {}) : server(std::move(h), o) {
    auto l = Listener::listen("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    listener.emplace(std::move(*l));
    port = listener->port();
    served = std::async(std::launch::async, [this] { return server.serve(*listener); });
  }
  ~Running() {
    (void)server.close();
    if (served.valid()) served.wait();
  }
  std::optional<Listener> listener;
  HttpServer server;
  int port = 0;
  std::future<Status> served;
};

std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

TEST(HttpServer, NotFoundByDefaultAndKeepAlive) {
  Running r(notFound);
  Client c(r.port);
  ASSERT_TRUE(c.connected());
  c.send(get("/a") + get("/b"));  // pipelined
  for (int i = 0; i < 2; ++i) {
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found\n");
    EXPECT_EQ(res->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(res->headers.count("connection"), 0u);
  }
  c.send("HEAD /c HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers["content-length"], "19");
  c.send(get("/d", "Connection: close\r\n"));
  auto last = c.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->headers["connection"], "close");
  EXPECT_TRUE(c.closedWithin(30s));
}

TEST(HttpServer, RequestFieldsReachTheHandler) {
  Request seen;
  std::string body;
  Running r([&](Request& req, ResponseWriter& w) {
    seen.method = req.method;
    seen.target = req.target;
    seen.headers = req.headers;
    seen.contentLength = req.contentLength;
    body = req.readBody(MiB).value_or("?");
    w.headers().set("X-Path", std::string(req.path()) + "|" + std::string(req.query()));
    w.writeHeader(201);
  });
  Client c(r.port);
  c.send(post("/p/a%20b?x=1&y", "hello", "X-Thing: one\r\nx-thing: two\r\n"));
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->headers["x-path"], "/p/a%20b|x=1&y");
  EXPECT_EQ(res->headers["content-length"], "0");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.contentLength, 5);
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(seen.headers.get("X-THING"), "one");
  EXPECT_EQ(seen.headers.values("x-thing").size(), 2u);
}

// The handler reads with a 10-byte limit and answers 413 when the body is longer.
void limited(Request& req, ResponseWriter& w) {
  auto body = req.readBody(10);
  if (!body) {
    plainError(w, body.error().is(ErrBodyTooLarge) ? 413 : 400, body.error().message());
    return;
  }
  plainError(w, 200, *body);
}

TEST(HttpServer, BodyLimitChosenByTheHandler) {
  Running r(limited);
  {
    Client c(r.port);
    c.send(post("/", "0123456789"));  // exactly the limit
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "0123456789\n");
    EXPECT_EQ(res->headers.count("connection"), 0u);
  }
  for (std::string req :
       {post("/", "0123456789X"),
        std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "6\r\n012345\r\n6\r\n6789XY\r\n0\r\n\r\n")}) {
    Client c(r.port);
    c.send(req);
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, "http: request body too large\n");
    EXPECT_EQ(res->headers["connection"], "close");
    EXPECT_TRUE(c.closedWithin(30s));
  }
}

TEST(HttpServer, UnreadBodyKeepsSmallConnectionsOnly) {
  Running r([](Request&, ResponseWriter& w) { plainError(w, 200, "ignored"); });
  {
    Client c(r.port);
    c.send(post("/", std::string(1000, 'a')) + get("/again"));
    auto first = c.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->headers.count("connection"), 0u);
    auto second = c.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
  }
  {
    Client c(r.port);
    std::string big(300 * 1024, 'a');
    std::thread sender([&] { c.send(post("/", big)); });
    auto res = c.read();
    sender.join();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->headers["connection"], "close");
  }
}

TEST(HttpServer, ExpectContinueSentOnFirstRead) {
  Running r(limited);
  Client c(r.port);
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.send("abc");
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "abc\n");
}

TEST(HttpServer, LargeAndStreamedResponses) {
  std::string big(100 * 1024, 'z');
  Running r([&](Request& req, ResponseWriter& w) {
    if (req.path() == "/length") w.headers().set("Content-Length", std::to_string(big.size()));
    if (req.path() == "/flush") {
      (void)w.write("part1;");
      (void)w.flush();
      (void)w.write("part2");
      return;
    }
    (void)w.write(big.substr(0, 50000));
    (void)w.write(big.substr(50000));
  });
  Client c(r.port);
  c.send(get("/chunked"));
  auto chunked = c.read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->headers["transfer-encoding"], "chunked");
  EXPECT_EQ(chunked->body, big);
  c.send(get("/length"));
  auto sized = c.read();
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(sized->body, big);
  c.send(get("/flush"));
  auto flushed = c.read();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->body, "part1;part2");
}

TEST(HttpServer, HeaderValuesCannotSplitTheResponse) {
  Running r([](Request&, ResponseWriter& w) {
    w.headers().set("X-Evil", "a\r\nSet-Cookie: b=c");
    w.writeHeader(204);
  });
  Client c(r.port);
  c.send(get("/"));
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->headers["x-evil"], "a  Set-Cookie: b=c");
  EXPECT_EQ(res->headers.count("set-cookie"), 0u);
}

TEST(HttpServer, MalformedOrOversizedHeaders) {
  Running r(notFound);
  {
    Client c(r.port);
    c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(65536, 'a') + "\r\n\r\n");
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 431);
  }
  {
    Client c(r.port);  // well under the limit is fine
    c.send(get("/", "X-Big: " + std::string(60000, 'a') + "\r\n"));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
  {
    Client c(r.port);
    c.send("NOT HTTP AT ALL\r\n\r\n");
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
}

TEST(HttpServer, HandlerExceptionBecomes500) {
  Running r([](Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
  Client c(r.port);
  c.send(get("/"));
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->headers["connection"], "close");
}

TEST(HttpServer, HeaderAndIdleTimeouts) {
  HttpOptions o;
  o.readHeaderTimeout = 300ms;
  o.idleTimeout = 600ms;
  Running r(notFound, o);
  {
    Client slow(r.port);  // never finishes its header
    slow.send("GET / HTTP/1.1\r\nHost");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(slow.closedWithin(30s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  {
    Client idle(r.port);
    idle.send(get("/"));
    ASSERT_TRUE(idle.read());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle.closedWithin(30s));
    // The idle wait is longer than the header timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  }
}

// A handler that blocks until released, to hold a request in progress.
struct Gate {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false};
  std::once_flag opened;
  Handler handler() {
    return [this](Request& req, ResponseWriter& w) {
      if (req.path() == "/slow") {
        if (!once.exchange(true)) entered.set_value();
        released.wait();
      }
      plainError(w, 200, "done");
    };
  }
  void open() {
    std::call_once(opened, [&] { release.set_value(); });
  }
};

// Declared after the server, so a failed assertion lets the held handlers finish before the
// server waits for them.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

TEST(HttpServer, GracefulShutdownWaitsForRequestsInProgress) {
  Gate gate;
  Running r(gate.handler());
  OpenOnExit openOnExit{gate};
  Client idle(r.port);
  idle.send(get("/"));
  ASSERT_TRUE(idle.read());
  Client busy(r.port);
  busy.send(get("/slow"));
  gate.entered.get_future().wait();

  auto shut = std::async(std::launch::async,
                         [&] { return r.server.shutdown(Context::background().withTimeout(5s)); });
  EXPECT_TRUE(idle.closedWithin(30s));  // idle connections go at once
  EXPECT_EQ(r.served.get().error(), ErrServerClosed);
  EXPECT_FALSE(Client(r.port).connected());  // no longer accepting
  EXPECT_EQ(shut.wait_for(200ms), std::future_status::timeout);
  gate.open();
  auto res = busy.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "done\n");
  EXPECT_EQ(res->headers["connection"], "close");
  EXPECT_TRUE(shut.get().has_value());
}

TEST(HttpServer, ShutdownDeadlineThenForcedClose) {
  Gate gate;
  Running r(gate.handler());
  Client busy(r.port);
  busy.send(get("/slow"));
  gate.entered.get_future().wait();
  auto st = r.server.shutdown(Context::background().withTimeout(200ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrDeadlineExceeded));
  EXPECT_TRUE(r.server.close().has_value());
  EXPECT_TRUE(busy.closedWithin(30s));
  gate.open();
}

// Waits until at least `want` of `clients` have been closed by the server; the count seen.
std::size_t waitClosed(std::vector<std::unique_ptr<Client>>& clients, std::size_t want) {
  std::vector<bool> closed(clients.size());
  std::size_t count = 0;
  auto guard = std::chrono::steady_clock::now() + 60s;  // only against a hang
  while (count < want && std::chrono::steady_clock::now() < guard) {
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (!closed[i]) fds.push_back({clients[i]->fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (!closed[i] && clients[i]->closedNow()) closed[i] = true, ++count;
  }
  return count;
}

TEST(HttpServer, AFloodOfIdleConnectionsLeavesRoomForARealRequest) {
  constexpr std::size_t kFlood = 5000;
  rlimit fdLimit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fdLimit), 0);
  if (fdLimit.rlim_cur < 3 * kFlood) {  // both ends live in this process
    fdLimit.rlim_cur = std::min<rlim_t>(fdLimit.rlim_max, 3 * kFlood);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fdLimit), 0);
  }
  ASSERT_GE(fdLimit.rlim_cur, 2 * kFlood + 1100) << "too few descriptors for the flood";

  Running r([](Request&, ResponseWriter& w) { plainError(w, 200, "answered"); });
  const std::size_t cap = HttpOptions{}.maxConnections;
  std::vector<std::unique_ptr<Client>> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<Client>(r.port));
    ASSERT_TRUE(flood.back()->connected()) << i;
  }
  Client real(r.port);
  real.send(get("/"));
  auto res = real.read(false, 30s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "answered\n");
  // The server holds no more than its cap: the oldest idle sockets went to make room.
  EXPECT_GE(waitClosed(flood, kFlood - cap), kFlood - cap);
  // The newest ones are still served.
  flood.back()->send(get("/"));
  auto late = flood.back()->read(false, 30s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
}

TEST(HttpServer, AtTheCapIdleConnectionsGoFirstThenNewOnesGet503) {
  Gate gate;
  HttpOptions o = httpOptions();
  o.maxConnections = 2;
  Running r(gate.handler(), o);
  OpenOnExit openOnExit{gate};
  Client idle(r.port);
  idle.send(get("/"));
  ASSERT_TRUE(idle.read());
  Client busy(r.port);
  busy.send(get("/slow"));
  gate.entered.get_future().wait();

  // Full: the idle keep-alive connection makes room for a new one. The idle connection counts
  // as idle only once its task is back waiting, which a loaded machine may delay a moment after
  // the client has read the answer; until then a newcomer is refused, so try again.
  std::optional<Client> newcomer;
  for (int attempt = 0; attempt < 100 && !newcomer; ++attempt) {
    newcomer.emplace(r.port);
    newcomer->send(get("/slow"));
    if (idle.closedWithin(100ms)) break;
    auto early = newcomer->read(false, 100ms);
    if (early) {
      EXPECT_EQ(early->status, 503);
      newcomer.reset();
    }
  }
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(idle.closedWithin(10s));

  // Both remaining connections are busy: the next one is refused.
  Client refused(r.port);
  auto res = refused.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(res->body, std::string(kBusyJson) + "\n");
  EXPECT_EQ(res->headers["connection"], "close");
  EXPECT_EQ(res->headers["x-frame-options"], "DENY");
  EXPECT_TRUE(refused.closedWithin(10s));

  gate.open();
  for (Client* c : {&busy, &*newcomer}) {
    auto done = c->read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "done\n");
  }
}

TEST(HttpServer, AConnectionWhoseTaskCannotStartIsRefusedAndNotCounted) {
  HttpOptions o;
  std::atomic<int> starts = 0;
  o.startTask = [&](std::function<void()> task) {
    if (starts++ == 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(task)).detach();
  };
  Running r([](Request&, ResponseWriter& w) { plainError(w, 200, "ok"); }, o);
  Client first(r.port);
  auto refused = first.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  Client second(r.port);
  second.send(get("/"));
  auto res = second.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // No task is left counted: the shutdown completes.
  EXPECT_TRUE(r.server.shutdown(Context::background().withTimeout(20s)));
}

TEST(HttpServer, AClientThatStopsReadingLosesItsConnectionAtTheWriteDeadline) {
  HttpOptions o;
  o.writeTimeout = 200ms;
  std::promise<Status> wrote;
  Running r(
      [&](Request&, ResponseWriter& w) {
        w.headers().set("Content-Length", std::to_string(256 * MiB));
        std::string chunk(MiB, 'x');
        Status st;
        for (int i = 0; i < 256 && st; ++i) st = w.write(chunk);
        wrote.set_value(st);
      },
      o);
  Client c(r.port);
  c.send(get("/"));  // and never reads the answer
  auto done = wrote.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);  // only against a hang
  EXPECT_FALSE(done.get());
}

TEST(HttpServer, TheServersOwn500CarriesTheSecurityHeaders) {
  Running r(
      [](Request&, ResponseWriter& w) {
        w.headers().set("Content-Disposition", "attachment; filename=x");
        throw std::runtime_error("boom");
      },
      httpOptions());
  Client c(r.port);
  c.send(get("/"));
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->headers.count("content-disposition"), 0u);
  Headers want;
  setSecurityHeaders(want);
  ASSERT_EQ(want.all().size(), 5u);
  for (const auto& h : want.all()) {
    std::string name = h.name;
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(res->headers[name], h.value) << h.name;
  }
}

TEST(Listener, BusyAndInvalidPorts) {
  auto first = Listener::listen("127.0.0.1", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->address(), "127.0.0.1:" + std::to_string(first->port()));
  auto second = Listener::listen("127.0.0.1", first->port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen tcp 127.0.0.1:" + std::to_string(first->port()) +
                                          ": bind: Address already in use");
  auto invalid = Listener::listen("127.0.0.1", 70000);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "listen tcp: address 70000: invalid port");
  // Closing frees the port at once.
  int port = first->port();
  first->close();
  EXPECT_TRUE(Listener::listen("127.0.0.1", port));
}

}  // namespace
}  // namespace tw::server
