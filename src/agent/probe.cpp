#include "agent/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <set>

#include "base/json.h"

namespace tw::agent {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrefix = "http://127.0.0.1:";
constexpr std::string_view kSuffix = "/mcp";
constexpr auto kProbeLimit = std::chrono::seconds(3);
constexpr std::size_t kAnswerLimit = 4u << 20;
constexpr std::string_view kVersion = "2025-11-25";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int msLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool waitFor(int fd, short events, Clock::time_point until) {
  for (;;) {
    int ms = msLeft(until);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
};

// Reads a chunked body from `raw` (everything after the header).
std::optional<std::string> unchunk(std::string_view raw) {
  std::string out;
  for (;;) {
    auto eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    auto line = raw.substr(0, eol);
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    if (ec != std::errc() || end == line.data() || size > kAnswerLimit) return std::nullopt;
    raw.remove_prefix(eol + 2);
    if (size == 0) return out;
    if (raw.size() < size + 2) return std::nullopt;
    out.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// One POST to the endpoint on a fresh connection that the server closes after answering.
std::optional<Answer> post(int port, std::string_view token, std::string_view body,
                           bool versionHeader, Clock::time_point until) {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (s.fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !waitFor(s.fd, POLLOUT, until)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }

  std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAuthorization: Bearer " + std::string(token) +
                    "\r\nX-Tarnwheel-Config-Check: 1\r\nContent-Type: application/json\r\n"
                    "Accept: application/json, text/event-stream\r\nConnection: close\r\n";
  if (versionHeader) req += "MCP-Protocol-Version: " + std::string(kVersion) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  for (std::size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(s.fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(s.fd, POLLOUT, until)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }

  std::string raw;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<std::size_t>(n));
      if (raw.size() > kAnswerLimit) return std::nullopt;
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!waitFor(s.fd, POLLIN, until)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }

  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0 || raw.size() < 12)
    return std::nullopt;
  Answer a;
  auto code = std::string_view(raw).substr(9, 3);
  if (std::from_chars(code.data(), code.data() + 3, a.status).ec != std::errc()) return std::nullopt;
  bool chunked = false;
  std::optional<std::size_t> length;
  std::string_view head = std::string_view(raw).substr(0, headEnd);
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    auto next = head.find("\r\n", pos + 2);
    auto line = head.substr(pos + 2, next == std::string_view::npos ? head.npos : next - pos - 2);
    pos = next;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(line.substr(0, colon));
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "content-type") a.contentType = lower(value);
    if (name == "transfer-encoding") chunked = lower(value).find("chunked") != std::string::npos;
    if (name == "content-length") {
      std::size_t n = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), n).ec != std::errc())
        return std::nullopt;
      length = n;
    }
  }
  std::string_view rest = std::string_view(raw).substr(headEnd + 4);
  if (chunked) {
    auto body = unchunk(rest);
    if (!body) return std::nullopt;
    a.body = std::move(*body);
  } else {
    if (length && rest.size() < *length) return std::nullopt;
    a.body = std::string(length ? rest.substr(0, *length) : rest);
  }
  return a;
}

const json::Tree* member(const json::Tree* t, std::string_view key) {
  if (!t || t->kind != json::Tree::Kind::Object) return nullptr;
  return t->find(key);
}

// The result member of a JSON-RPC answer with the given id, or none.
std::optional<json::Tree> resultOf(const std::optional<Answer>& a, int id) {
  if (!a || a->status != 200 || !a->contentType.starts_with("application/json")) return std::nullopt;
  auto tree = json::parseTree(a->body);
  if (!tree) return std::nullopt;
  const json::Tree* rid = member(&*tree, "id");
  if (!rid || rid->kind != json::Tree::Kind::Number || rid->text != std::to_string(id))
    return std::nullopt;
  const json::Tree* result = member(&*tree, "result");
  if (!result || result->kind != json::Tree::Kind::Object) return std::nullopt;
  return *result;
}

}  // namespace

int probeEndpointPort(std::string_view endpoint) {
  if (!endpoint.starts_with(kPrefix) || !endpoint.ends_with(kSuffix)) return 0;
  auto digits = endpoint.substr(kPrefix.size(), endpoint.size() - kPrefix.size() - kSuffix.size());
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return 0;
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535)
    return 0;
  return port;
}

bool Probe(const Context& ctx, std::string_view endpoint, std::string_view token) {
  const int port = probeEndpointPort(endpoint);
  if (port == 0 || token.empty()) return false;
  // The token goes into a header line: nothing that could end or split it.
  for (char c : token)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F) return false;
  auto until = Clock::now() + kProbeLimit;
  if (auto d = ctx.deadline(); d && *d < until) until = *d;
  if (ctx.done()) return false;

  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
      std::string(kVersion) +
      R"(","capabilities":{},"clientInfo":{"name":"tarnwheel-config-check","version":"1"}}})";
  auto initialized = resultOf(post(port, token, init, false, until), 1);
  const json::Tree* info = member(initialized ? &*initialized : nullptr, "serverInfo");
  const json::Tree* name = member(info, "name");
  if (!name || name->kind != json::Tree::Kind::String || name->text != "tarnwheel2") return false;

  auto note = post(port, token, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true,
                   until);
  if (!note || note->status / 100 != 2) return false;

  std::set<std::string_view> missing = {"workflow_schema",     "list_workflows",
                                        "get_workflow",        "save_workflow_draft",
                                        "list_credentials",    "ensure_credential"};
  std::string cursor;
  for (int id = 2; !ctx.done() && id < 1000; ++id) {
    std::string list = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"tools/list","params":{)";
    if (!cursor.empty()) list += R"("cursor":)" + json::quote(cursor);
    list += "}}";
    auto page = resultOf(post(port, token, list, true, until), id);
    const json::Tree* tools = member(page ? &*page : nullptr, "tools");
    if (!tools || tools->kind != json::Tree::Kind::Array) return false;
    for (const auto& tool : tools->items) {
      const json::Tree* toolName = member(&tool, "name");
      if (!toolName || toolName->kind != json::Tree::Kind::String || toolName->text.empty())
        return false;
      missing.erase(toolName->text);
      if (missing.empty()) return true;
    }
    const json::Tree* next = member(&*page, "nextCursor");
    if (!next || next->kind != json::Tree::Kind::String || next->text.empty()) return false;
    cursor = next->text;
  }
  return false;
}

}  // namespace tw::agent
