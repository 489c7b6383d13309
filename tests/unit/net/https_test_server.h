#pragma once
// A small HTTPS/1.1 server for tests and benchmarks: a CA and a server certificate made at start
// with the openssl command, keep-alive connections, one thread per connection, and handlers
// that write whatever they like (slow drips and oversized bodies included).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::testnet {

// A throw-away CA and one server certificate for the given DNS names.
struct TestPKI {
  std::string dir, caFile, certFile, keyFile;

  static TestPKI make(const std::vector<std::string>& names) {
    TestPKI p;
    char tmpl[] = "/tmp/tw-net-pki-XXXXXX";
    p.dir = mkdtemp(tmpl);
    p.caFile = p.dir + "/ca.pem";
    p.certFile = p.dir + "/server.pem";
    p.keyFile = p.dir + "/server.key";
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    {
      std::ofstream ext(p.dir + "/ext.cnf");
      ext << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
          << "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    }
    const std::string d = "'" + p.dir + "'";
    const std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Tarnwheel Test CA' 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout server.key -out server.csr -subj '/CN=test server' 2>/dev/null"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile ext.cnf 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) p.dir.clear();
    return p;
  }
  bool ok() const { return !dir.empty(); }
  void remove() const {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> lines;              // header lines as sent
  std::string body;
};

// One accepted connection; handlers write the answer through it.
class Conn {
 public:
  Conn(SSL* ssl, std::atomic<bool>* stopping) : ssl_(ssl), stopping_(stopping) {}
  bool write(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A complete answer with Content-Length.
  bool respond(int status, std::string_view body, std::string_view type = "application/json",
               const std::vector<std::string>& extra = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) +
                       " X\r\nContent-Type: " + std::string(type) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& h : extra) head += h + "\r\n";
    head += "\r\n";
    return write(head) && write(body);
  }
  bool stopping() const { return stopping_->load(); }
  bool keepAlive = true;

 private:
  SSL* ssl_;
  std::atomic<bool>* stopping_;
};

using Handler = std::function<void(const Request&, Conn&)>;

class HttpsServer {
 public:
  HttpsServer(const TestPKI& pki, Handler handler) : handler_(std::move(handler)) {
    // Writing to a client that already left must fail, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, pki.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki.keyFile.c_str(), SSL_FILETYPE_PEM);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 64);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HttpsServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  int handshakes() const { return handshakes_.load(); }
  int requests() const { return requests_.load(); }
  // Waits until `n` requests have arrived (handlers may signal their own events too).
  void waitForRequests(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requests_.load() >= n; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      if (stopping_) {
        close(fd);
        return;
      }
      connections_++;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      handshakes_++;
      Conn conn(ssl, &stopping_);
      std::string buf;
      while (!stopping_ && conn.keepAlive) {
        Request req;
        if (!readRequest(ssl, buf, req)) break;
        {
          std::lock_guard lock(mu_);
          requests_++;
        }
        cv_.notify_all();
        handler_(req, conn);
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    {
      std::lock_guard lock(mu_);
      std::erase(open_, fd);
    }
    close(fd);
  }

  static bool readRequest(SSL* ssl, std::string& buf, Request& req) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char tmp[16384];
      int n = SSL_read(ssl, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    auto lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      req.lines.push_back(line);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      pos = next + 2;
    }
    std::size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end())
      length = std::stoul(it->second);
    while (buf.size() < length) {
      char tmp[16384];
      int n = SSL_read(ssl, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0}, handshakes_{0}, requests_{0};
};

}  // namespace tw::testnet
