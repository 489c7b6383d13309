#include "server/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace tw::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const Error ErrBodyTooLarge = Error::kind("http: request body too large");
const Error ErrServerClosed = Error::kind("http: Server closed");

// ---- headers and requests -------------------------------------------------------------------

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string_view Headers::get(std::string_view name) const {
  for (const auto& h : fields_)
    if (iequals(h.name, name)) return h.value;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Header& h) { return iequals(h.name, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : fields_)
    if (iequals(h.name, name)) out.push_back(h.value);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& h) { return iequals(h.name, name); });
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

Result<std::string> Request::readBody(std::uint64_t limit) {
  body->setLimit(limit);
  std::string out;
  char chunk[16384];
  for (;;) {
    std::size_t n = TRY(body->read(chunk, sizeof chunk));
    if (n == 0) return out;
    out.append(chunk, n);
  }
}

void plainError(ResponseWriter& w, int status, std::string_view text) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.write(body);
}

void notFound(Request&, ResponseWriter& w) {
  plainError(w, 404, "404 page not found");
}

// ---- the socket as a blocking stream with deadlines -----------------------------------------

namespace {

// A non-blocking socket driven with poll(), so that reads can carry a deadline and another
// thread can end a wait by shutting the socket down.
class ConnStream {
 public:
  ConnStream(tcp::socket& sock, std::chrono::milliseconds writeTimeout)
      : sock_(sock), writeTimeout_(writeTimeout) {}

  void setReadDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  // Waits until the socket is readable; false when `until` passes first.
  bool waitReadable(Clock::time_point until) {
    for (;;) {
      int ms = remainingMs(until);
      if (ms == 0) return false;
      pollfd p{sock_.native_handle(), POLLIN, 0};
      int r = ::poll(&p, 1, ms);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // let the read report it
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b, boost::system::error_code& ec) {
    for (;;) {
      std::size_t n = sock_.read_some(b, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      ec = {};
      int ms = -1;
      if (deadline_) {
        ms = remainingMs(*deadline_);
        if (ms == 0) {
          ec = beast::error::timeout;
          return 0;
        }
      }
      pollfd p{sock_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, ms) < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b) {
    boost::system::error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b, boost::system::error_code& ec) {
    for (;;) {
      std::size_t n = sock_.write_some(b, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      ec = {};
      int ms = -1;
      if (writeDeadline_) {
        ms = remainingMs(*writeDeadline_);
        if (ms == 0) {
          ec = beast::error::timeout;
          return 0;
        }
      }
      pollfd p{sock_.native_handle(), POLLOUT, 0};
      if (::poll(&p, 1, ms) < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b) {
    boost::system::error_code ec;
    std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes everything within the write timeout.
  Status writeAll(std::string_view data) {
    boost::system::error_code ec;
    writeDeadline_ = Clock::now() + writeTimeout_;
    asio::write(*this, asio::buffer(data.data(), data.size()), ec);
    writeDeadline_.reset();
    if (ec) return fail("write: " + ec.message());
    return ok();
  }

 private:
  static int remainingMs(Clock::time_point until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 1 << 30));
  }

  tcp::socket& sock_;
  std::chrono::milliseconds writeTimeout_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> writeDeadline_;
};

using Parser = http::request_parser<http::buffer_body>;

// Unread body left by a handler that is read away to keep the connection (as Go does).
constexpr std::uint64_t kPostHandlerDrain = 256 * 1024;

class BodyReader final : public Body {
 public:
  BodyReader(Parser& parser, ConnStream& stream, beast::flat_buffer& buffer, bool expectContinue)
      : parser_(parser), stream_(stream), buffer_(buffer), expectContinue_(expectContinue) {}

  Result<std::size_t> read(char* out, std::size_t n) override {
    if (exceeded_) return fail(ErrBodyTooLarge);
    if (failed_) return fail(*failed_);
    if (parser_.is_done() || n == 0) return std::size_t{0};
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      if (auto st = stream_.writeAll("HTTP/1.1 100 Continue\r\n\r\n"); !st) {
        failed_ = st.error();
        return fail(*failed_);
      }
    }
    std::uint64_t allowed = limit_ - consumed_;
    // One byte more than allowed tells us whether the body goes on past the limit.
    std::size_t cap = allowed >= n ? n : static_cast<std::size_t>(allowed) + 1;
    auto& body = parser_.get().body();
    body.data = out;
    body.size = cap;
    std::size_t got = 0;
    while (!parser_.is_done()) {
      boost::system::error_code ec;
      http::read_some(stream_, buffer_, parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      got = cap - body.size;
      if (ec) {
        failed_ = Error("read body: " + ec.message());
        return fail(*failed_);
      }
      if (got > 0) break;
    }
    body.data = nullptr;
    body.size = 0;
    consumed_ += got;
    if (consumed_ > limit_) {
      exceeded_ = true;
      return fail(ErrBodyTooLarge);
    }
    return got;
  }

  void setLimit(std::uint64_t limit) override {
    // A limit below what has been read already ends the body here.
    limit_ = std::max(limit, consumed_);
  }

  bool done() const { return parser_.is_done(); }
  bool exceeded() const { return exceeded_; }
  bool broken() const { return failed_.has_value(); }
  // The client waits for "100 Continue" that we never sent: its body never comes.
  bool continuePending() const { return expectContinue_ && !continueSent_; }

  // Reads away what the handler left, up to `max` bytes; true when the body has ended.
  bool drain(std::uint64_t max) {
    if (exceeded_ || failed_) return false;
    if (parser_.is_done()) return true;
    if (continuePending()) return false;
    limit_ = consumed_ + max;
    char sink[8192];
    for (;;) {
      auto n = read(sink, sizeof sink);
      if (!n) return false;
      if (*n == 0) return true;
    }
  }

 private:
  Parser& parser_;
  ConnStream& stream_;
  beast::flat_buffer& buffer_;
  bool expectContinue_;
  bool continueSent_ = false;
  std::uint64_t limit_ = UINT64_MAX;
  std::uint64_t consumed_ = 0;
  bool exceeded_ = false;
  std::optional<Error> failed_;
};

std::string str(beast::string_view v) {
  return std::string(v.data(), v.size());
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 || c == ':') return false;
  }
  return true;
}

// Line breaks in a value would start a new header line: they become spaces.
std::string cleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// Bodies up to this size are sent with a Content-Length when the handler returns.
constexpr std::size_t kBufferedBody = 32 * 1024;

class Writer final : public ResponseWriter {
 public:
  Writer(ConnStream& stream, const Request& req, BodyReader& body, bool keepAlive,
         const std::atomic<bool>& stopping)
      : stream_(stream), req_(req), body_(body), keepAlive_(keepAlive), stopping_(stopping) {}

  Headers& headers() override { return headers_; }

  void writeHeader(int status) override {
    if (status_ != 0 || committed_) return;
    status_ = (status < 100 || status > 999) ? 500 : status;
  }

  Status write(std::string_view data) override {
    if (broken_) return fail(*broken_);
    if (status_ == 0) status_ = 200;
    if (!bodyAllowed()) {
      if (isHead()) {
        headLength_ += data.size();
        return ok();
      }
      return fail("http: request method or response status code does not allow body");
    }
    written_ += data.size();
    if (declaredLength_ >= 0 && written_ > static_cast<std::uint64_t>(declaredLength_)) {
      return fail("http: wrote more than the declared Content-Length");
    }
    if (!committed_) {
      pending_.append(data);
      if (pending_.size() <= kBufferedBody) return ok();
      return commit(false);
    }
    return send(data);
  }

  Status flush() override {
    if (broken_) return fail(*broken_);
    if (status_ == 0) status_ = 200;
    if (!committed_) return commit(false);
    return ok();
  }

  bool headerWritten() const override { return committed_; }

  // After a failure before anything went out: start again with a clean answer that carries
  // the server's base fields.
  bool resetIfUncommitted(const std::vector<Header>& base) {
    if (committed_) return false;
    headers_ = Headers();
    for (const auto& h : base) headers_.add(h.name, h.value);
    status_ = 0;
    pending_.clear();
    written_ = headLength_ = 0;
    declaredLength_ = -1;
    return true;
  }

  void closeAfter() { keepAlive_ = false; }

  // Completes the response; returns true when the connection may serve another request.
  bool finish() {
    if (status_ == 0) status_ = 200;
    if (!committed_ && !commit(true)) return false;
    if (broken_) return false;
    if (chunked_) {
      if (auto st = stream_.writeAll("0\r\n\r\n"); !st) return false;
    }
    if (declaredLength_ >= 0 && bodyAllowed() && !isHead() &&
        written_ < static_cast<std::uint64_t>(declaredLength_)) {
      return false;  // the client is still waiting for bytes that never come
    }
    return keepAlive_;
  }

 private:
  bool isHead() const { return req_.method == "HEAD"; }
  bool bodyAllowed() const {
    return !isHead() && !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
  }

  Status commit(bool final) {
    committed_ = true;
    // A body the handler left unread: read it away now, or give up the connection.
    if (final && !body_.done() && !body_.drain(kPostHandlerDrain)) keepAlive_ = false;
    if (body_.exceeded() || body_.broken()) keepAlive_ = false;
    if (stopping_) keepAlive_ = false;  // shutting down: this is the connection's last answer

    std::string cl(headers_.get("Content-Length"));
    if (!cl.empty()) {
      try {
        declaredLength_ = std::stoll(cl);
      } catch (...) {
        declaredLength_ = -1;
      }
      if (declaredLength_ < 0) headers_.remove("Content-Length");
    }
    bool allowed = status_ != 204 && status_ != 304 && !(status_ >= 100 && status_ < 200);
    if (!allowed) {
      headers_.remove("Content-Length");
      declaredLength_ = -1;
    }
    headers_.remove("Transfer-Encoding");
    if (allowed && declaredLength_ < 0) {
      if (final) {
        std::uint64_t n = isHead() ? headLength_ : pending_.size();
        if (!isHead() || n > 0) headers_.set("Content-Length", std::to_string(n));
      } else if (isHead()) {
        // nothing: the length is unknown and no body follows
      } else if (req_.version >= 11) {
        chunked_ = true;
      } else {
        keepAlive_ = false;  // HTTP/1.0 without a length: the end of the body is the close
      }
    }

    if (headers_.get("Connection").find("close") != std::string_view::npos) keepAlive_ = false;
    auto reason = http::obsolete_reason(static_cast<http::status>(status_));
    std::string head = req_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(status_);
    head += ' ';
    if (reason.empty() || reason == "<unknown-status>") {
      head += "status code " + std::to_string(status_);
    } else {
      head.append(reason.data(), reason.size());
    }
    head += "\r\n";
    for (const auto& h : headers_.all()) {
      if (!validFieldName(h.name) || iequals(h.name, "Connection")) continue;
      head += h.name + ": " + cleanValue(h.value) + "\r\n";
    }
    if (!headers_.has("Date")) head += "Date: " + httpDate() + "\r\n";
    if (chunked_) head += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive_) {
      head += "Connection: close\r\n";
    } else if (req_.version < 11) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    std::string body = std::move(pending_);
    pending_.clear();
    if (!chunked_) {
      head += body;  // one write for a small answer
      body.clear();
    }
    if (auto st = stream_.writeAll(head); !st) {
      broken_ = st.error();
      return fail(*broken_);
    }
    if (!body.empty()) return send(body);
    return ok();
  }

  Status send(std::string_view data) {
    if (data.empty()) return ok();
    Status st;
    if (chunked_) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      std::string framed = size;
      framed.append(data);
      framed += "\r\n";
      st = stream_.writeAll(framed);
    } else {
      st = stream_.writeAll(data);
    }
    if (!st) broken_ = st.error();
    return st;
  }

  ConnStream& stream_;
  const Request& req_;
  BodyReader& body_;
  bool keepAlive_;
  const std::atomic<bool>& stopping_;
  Headers headers_;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  std::string pending_;
  std::uint64_t written_ = 0;
  std::uint64_t headLength_ = 0;
  std::int64_t declaredLength_ = -1;
  std::optional<Error> broken_;
};

}  // namespace

// ---- listener -------------------------------------------------------------------------------

struct Listener::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::mutex mu;
  bool closed = false;
  std::string ip;
  int port = 0;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() {
  close();
}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

Result<Listener> Listener::listen(const std::string& ip, std::int64_t port) {
  if (port < 0 || port > 65535) {
    return fail("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  std::string where = "listen tcp " + ip + ":" + std::to_string(port) + ": ";
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(ip, ec);
  if (ec) return fail(where + "invalid address");
  auto impl = std::make_unique<Impl>();
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return fail(where + "socket: " + ec.message());
  ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return fail(where + "bind: " + ec.message());
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + "listen: " + ec.message());
  impl->acceptor.non_blocking(true, ec);
  impl->ip = ip;
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return Listener(std::move(impl));
}

std::string Listener::address() const {
  return impl_->ip + ":" + std::to_string(impl_->port);
}
int Listener::port() const {
  return impl_->port;
}

void Listener::close() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

// ---- server ---------------------------------------------------------------------------------

namespace {

struct Conn {
  int fd = -1;
  bool idle = true;  // waiting for a request (a new connection counts until its first byte)
  bool closing = false;
  Clock::time_point idleSince = Clock::now();
};

// A complete answer that the server writes itself and then closes: the base fields, the type
// and the body.
std::string closingAnswer(int status, std::string_view reason, std::string_view type,
                          std::string_view body, const std::vector<Header>& base) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& h : base) {
    if (!validFieldName(h.name) || iequals(h.name, "Content-Type") ||
        iequals(h.name, "Content-Length") || iequals(h.name, "Connection"))
      continue;
    out += h.name + ": " + cleanValue(h.value) + "\r\n";
  }
  out += "Content-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// Connections refused at the cap linger this long after their 503, reading what the client
// still sends, so that the close does not turn into a reset that destroys the answer.
constexpr auto kRefusedLinger = std::chrono::milliseconds(500);
// Refused connections that linger at once; beyond this they are closed at once.
constexpr std::size_t kMaxLingering = 256;

struct Lingering {
  int fd;
  Clock::time_point until;
};

}  // namespace

struct HttpServer::State {
  Handler handler;
  HttpOptions options;
  asio::io_context ioc{1};  // owns the connection sockets; outlives every connection task
  std::mutex mu;
  std::condition_variable_any cv;
  std::list<Conn*> conns;
  std::size_t tasks = 0;
  std::atomic<bool> stopping = false;  // no new connections, no further keep-alive
  bool abandoned = false;              // the destructor does not wait for the tasks
  int wake[2] = {-1, -1};

  ~State() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  void closeConn(Conn& c) {
    c.closing = true;
    ::shutdown(c.fd, SHUT_RDWR);
  }

  void stopAccepting() {
    std::lock_guard lock(mu);
    if (stopping) return;
    stopping = true;
    char b = 1;
    (void)!::write(wake[1], &b, 1);
  }

  // At the cap: closes the longest idle connection that has no request waiting; false when
  // every connection is busy. Caller holds mu.
  bool makeRoomLocked() {
    std::size_t open = 0;
    for (Conn* c : conns)
      if (!c->closing) ++open;
    if (open < options.maxConnections) return true;
    std::vector<Conn*> idle;
    for (Conn* c : conns)
      if (c->idle && !c->closing) idle.push_back(c);
    std::sort(idle.begin(), idle.end(),
              [](const Conn* a, const Conn* b) { return a->idleSince < b->idleSince; });
    for (Conn* c : idle) {
      // Input waiting (a request that has just arrived, or the client's close): the task is
      // about to act on it, so it is not taken for idle.
      pollfd p{c->fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) continue;
      closeConn(*c);
      return true;
    }
    return false;
  }

  void runConnection(Conn& conn, tcp::socket& sock);
};

namespace {

void closeGracefully(tcp::socket& sock, ConnStream& stream) {
  // Shut our side and read what the client still sends for a moment, so that unread input
  // does not turn the close into a reset that destroys the answer in flight.
  ::shutdown(sock.native_handle(), SHUT_WR);
  auto until = Clock::now() + std::chrono::milliseconds(500);
  stream.setReadDeadline(until);
  char sink[4096];
  std::size_t total = 0;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = stream.read_some(asio::buffer(sink), ec);
    total += n;
    if (ec || n == 0 || total > (1u << 20)) break;
  }
}

// Reads what is there without waiting; true when the client has finished (end or error).
bool drainNow(int fd) {
  char sink[4096];
  for (;;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

}  // namespace

void HttpServer::State::runConnection(Conn& conn, tcp::socket& sock) {
  ConnStream stream(sock, options.writeTimeout);
  beast::flat_buffer buffer;
  auto acceptedAt = Clock::now();
  bool first = true;
  std::string remote;
  {
    boost::system::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  for (;;) {
    if (buffer.size() == 0) {
      auto until =
          first ? acceptedAt + options.readHeaderTimeout : Clock::now() + options.idleTimeout;
      if (!stream.waitReadable(until)) break;
    }
    {
      std::lock_guard lock(mu);
      if (conn.closing || stopping) break;
      conn.idle = false;
    }

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    // The first request's header counts from the accept; later ones from their first byte.
    stream.setReadDeadline(first ? acceptedAt + options.readHeaderTimeout
                                 : Clock::now() + options.readHeaderTimeout);
    first = false;
    http::read_header(stream, buffer, parser, ec);
    stream.setReadDeadline(std::nullopt);
    if (ec) {
      if (ec == http::error::header_limit) {
        (void)stream.writeAll(
            closingAnswer(431, "Request Header Fields Too Large", "text/plain; charset=utf-8",
                          "431 Request Header Fields Too Large", options.baseHeaders));
        closeGracefully(sock, stream);
      } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                 ec != http::error::partial_message && ec != asio::error::connection_reset &&
                 ec != asio::error::eof) {
        (void)stream.writeAll(closingAnswer(400, "Bad Request", "text/plain; charset=utf-8",
                                            "400 Bad Request", options.baseHeaders));
        closeGracefully(sock, stream);
      }
      return;
    }

    auto& msg = parser.get();
    Request req;
    req.method = str(msg.method_string());
    req.target = str(msg.target());
    req.version = msg.version();
    for (const auto& f : msg) req.headers.add(str(f.name_string()), str(f.value()));
    req.chunked = parser.chunked();
    if (auto len = parser.content_length()) {
      req.contentLength = static_cast<std::int64_t>(*len);
    } else if (!req.chunked) {
      req.contentLength = 0;  // a request without length or chunking has no body
    }
    req.remoteAddr = remote;
    bool expectContinue = req.version >= 11 && iequals(req.headers.get("Expect"), "100-continue") &&
                          !parser.is_done();
    BodyReader body(parser, stream, buffer, expectContinue);
    req.body = &body;

    Writer w(stream, req, body, msg.keep_alive(), stopping);
    try {
      handler(req, w);
    } catch (...) {
      // A handler must not take the connection task down with it.
      w.closeAfter();
      if (w.resetIfUncommitted(options.baseHeaders)) plainError(w, 500, "Internal Server Error");
    }
    bool again = w.finish();
    if (!again) {
      closeGracefully(sock, stream);
      return;
    }
    std::lock_guard lock(mu);
    conn.idle = true;
    conn.idleSince = Clock::now();
    if (stopping || conn.closing) return;
  }
}

HttpServer::HttpServer(Handler handler, HttpOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = std::move(options);
  if (::pipe(state_->wake) == 0) {
    for (int fd : state_->wake) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

HttpServer::~HttpServer() {
  (void)close();
  std::unique_lock lock(state_->mu);
  if (state_->abandoned) return;  // the tasks left release the handler themselves
  state_->cv.wait(lock, [&] { return state_->tasks == 0; });
  // What the handler holds is released here, not on whichever task lets go of the state last.
  Handler released = std::move(state_->handler);
  state_->handler = nullptr;
  lock.unlock();
}

Status HttpServer::serve(Listener& listener) {
  auto st = state_;
  auto& acc = listener.impl_->acceptor;
  auto backoff = std::chrono::milliseconds(0);
  std::vector<Lingering> lingering;
  const std::string busy =
      closingAnswer(503, "Service Unavailable", "application/json; charset=utf-8",
                    std::string(kBusyJson) + "\n", st->options.baseHeaders);

  // Answers 503 and lets the connection linger for the rest of the client's request.
  auto refuse = [&](int fd) {
    (void)!::send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    if (drainNow(fd) || lingering.size() >= kMaxLingering) {
      ::close(fd);
      return;
    }
    lingering.push_back({fd, Clock::now() + kRefusedLinger});
  };

  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->stopping) break;
    }
    std::vector<pollfd> fds = {{acc.native_handle(), POLLIN, 0}, {st->wake[0], POLLIN, 0}};
    int timeout = -1;
    auto now = Clock::now();
    for (const auto& l : lingering) {
      fds.push_back({l.fd, POLLIN, 0});
      auto left = std::chrono::ceil<std::chrono::milliseconds>(l.until - now).count();
      int ms = static_cast<int>(std::clamp<long long>(left, 0, 1000));
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout) < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      for (const auto& l : lingering) ::close(l.fd);
      listener.close();
      return fail(errnoError("poll", err));
    }
    if (fds[1].revents) break;
    now = Clock::now();
    for (std::size_t i = lingering.size(); i-- > 0;) {
      bool ready = fds[2 + i].revents != 0;
      if ((ready && drainNow(lingering[i].fd)) || now >= lingering[i].until) {
        ::close(lingering[i].fd);
        lingering.erase(lingering.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (!fds[0].revents) continue;

    boost::system::error_code ec;
    tcp::socket sock = acc.accept(st->ioc, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::interrupted) {
      continue;
    }
    if (ec) {
      // Running out of descriptors or memory passes; wait a little and go on, as Go does.
      int v = ec.value();
      if (v == ECONNABORTED || v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM ||
          v == EPROTO) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      for (const auto& l : lingering) ::close(l.fd);
      listener.close();
      return fail("accept tcp " + listener.address() + ": " + ec.message());
    }
    backoff = std::chrono::milliseconds(0);
    sock.set_option(tcp::no_delay(true), ec);  // answers go out at once, not after an ACK
    int fd = sock.release(ec);
    if (ec) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto conn = new Conn{fd};
    {
      std::lock_guard lock(st->mu);
      if (st->stopping) {
        delete conn;
        ::close(fd);
        break;
      }
      if (!st->makeRoomLocked()) {
        delete conn;
        conn = nullptr;
      } else {
        st->conns.push_back(conn);
        ++st->tasks;
      }
    }
    if (!conn) {
      refuse(fd);
      continue;
    }
    // The socket lives inside the task; `st` (and the io_context under it) outlives it.
    auto task = [st, conn, fd] {
      boost::system::error_code ignored;
      tcp::socket s(st->ioc);
      s.assign(tcp::v4(), fd, ignored);
      s.non_blocking(true, ignored);
      st->runConnection(*conn, s);
      std::lock_guard lock(st->mu);
      st->conns.remove(conn);
      delete conn;
      s.close(ignored);
      --st->tasks;
      st->cv.notify_all();
    };
    try {
      if (st->options.startTask) {
        st->options.startTask(std::move(task));
      } else {
        // stack size: see base thread helper
        std::thread(std::move(task)).detach();
      }
    } catch (const std::exception&) {
      // No task: take the connection back as if it had never been counted, and refuse it.
      {
        std::lock_guard lock(st->mu);
        st->conns.remove(conn);
        --st->tasks;
      }
      st->cv.notify_all();
      delete conn;
      refuse(fd);
    }
  }
  for (const auto& l : lingering) ::close(l.fd);
  listener.close();
  return fail(ErrServerClosed);
}

Status HttpServer::shutdown(const Context& ctx) {
  auto st = state_;
  st->stopAccepting();
  std::unique_lock lock(st->mu);
  for (Conn* c : st->conns)
    if (c->idle) st->closeConn(*c);
  if (ctx.wait(st->cv, lock, [&] { return st->tasks == 0; })) return ok();
  return fail(ctx.err());
}

Status HttpServer::close() {
  auto st = state_;
  st->stopAccepting();
  std::lock_guard lock(st->mu);
  for (Conn* c : st->conns) st->closeConn(*c);
  return ok();
}

bool HttpServer::wait(const Context& ctx) {
  auto st = state_;
  std::unique_lock lock(st->mu);
  return ctx.wait(st->cv, lock, [&] { return st->tasks == 0; });
}

void HttpServer::abandon() {
  std::lock_guard lock(state_->mu);
  state_->abandoned = true;
}

}  // namespace tw::server
