#pragma once
// The loopback HTTP/1.1 server: a TCP listener, one task per connection, graceful shutdown.
// Handlers see plain request and response types; the wire (Beast/Asio) stays in the .cpp.
//
// A handler is called once the request header has been read. It reads the body itself through
// Request::body (or Request::readBody with the limit its route allows), so it can choose the
// limit, stream a large upload, or ignore the body. Reading past a limit fails with
// ErrBodyTooLarge and the connection is closed after the response.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tw::server {

inline constexpr std::uint64_t MiB = 1024 * 1024;

// A body read beyond the limit the handler set.
extern const Error ErrBodyTooLarge;
// Returned by HttpServer::serve after shutdown or close.
extern const Error ErrServerClosed;

struct Header {
  std::string name;
  std::string value;
};

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<Header>& all() const { return fields_; }

 private:
  std::vector<Header> fields_;
};

// The request body as a stream.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `n` bytes into `out`; 0 means the body has ended. Fails on a broken
  // connection or past the limit (ErrBodyTooLarge).
  virtual Result<std::size_t> read(char* out, std::size_t n) = 0;
  // From now on at most `limit` bytes in total may be read.
  virtual void setLimit(std::uint64_t limit) = 0;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query, still escaped
  unsigned version = 11;
  Headers headers;
  // The declared length; -1 when chunked or not given.
  std::int64_t contentLength = -1;
  bool chunked = false;
  std::string remoteAddr;  // "127.0.0.1:54321"
  Body* body = nullptr;    // never null inside a handler

  std::string_view path() const;   // target before "?"
  std::string_view query() const;  // target after "?", without it
  // Reads the whole body with at most `limit` bytes.
  Result<std::string> readBody(std::uint64_t limit);
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Fields to send; changes after the header has gone out have no effect.
  virtual Headers& headers() = 0;
  // Sets the status; only the first call counts. Writing without it means 200.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes. A small body is sent with Content-Length when the handler returns;
  // a large or flushed one goes out as it is written (chunked unless Content-Length is set).
  virtual Status write(std::string_view data) = 0;
  // Sends the header and whatever is buffered now.
  virtual Status flush() = 0;
  virtual bool headerWritten() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Go's http.NotFound: 404 with "404 page not found\n" as plain text.
void notFound(Request&, ResponseWriter&);
// A plain-text error answer: the status and `text` plus a line end.
void plainError(ResponseWriter& w, int status, std::string_view text);

// Starts one connection task; throws (like std::thread) when it cannot.
using TaskStarter = std::function<void(std::function<void()>)>;

struct HttpOptions {
  std::size_t headerLimit = 65536;
  std::chrono::milliseconds readHeaderTimeout{10'000};
  std::chrono::milliseconds idleTimeout{120'000};
  // One write to a client must be done by then; a client that stops reading loses its
  // connection instead of holding a thread.
  std::chrono::milliseconds writeTimeout{30'000};
  // Connections served at once. At the cap the longest idle keep-alive connection is closed
  // for a new one; with none idle the new one gets 503 and is closed.
  std::size_t maxConnections = 1024;
  // Fields on the answers the server makes itself (a failed handler's 500, the 503 when full,
  // 400 and 431 for unreadable requests), as the handler tree puts them on its own.
  std::vector<Header> baseHeaders;
  // Empty: a detached std::thread.
  TaskStarter startTask;
};

// The error body of the 503 answer at the connection cap.
inline constexpr std::string_view kBusyJson = R"({"error":"连接过多，请稍后再试"})";

// A bound TCP listener on an IPv4 address.
class Listener {
 public:
  ~Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;

  // Listens on ip:port (port 0 lets the system choose). The error reads like
  // "listen tcp 127.0.0.1:18242: bind: Address already in use".
  static Result<Listener> listen(const std::string& ip, std::int64_t port);
  // The actual address, "127.0.0.1:" + the port.
  std::string address() const;
  int port() const;
  // Idempotent; safe from any thread.
  void close();

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class HttpServer;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, HttpOptions options = {});
  // Closes what is left and waits until every connection task has ended (see abandon).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts connections on `listener` until shutdown or close (then ErrServerClosed) or until
  // accepting fails. The listener is closed on return.
  Status serve(Listener& listener);
  // Stops accepting, closes idle connections and waits for requests in progress until `ctx` is
  // done; then returns ctx's error and leaves the remaining connections open.
  Status shutdown(const Context& ctx);
  // Stops accepting and closes every connection at once.
  Status close();
  // Waits until every connection task has ended or `ctx` is done; false when some are left.
  bool wait(const Context& ctx);
  // The destructor stops waiting for tasks still running (after close only handlers stuck on
  // something other than their connection are left): they keep the server state and the
  // handler alive and end on their own.
  void abandon();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tw::server
