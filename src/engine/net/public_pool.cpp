#include "engine/net/public_pool.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <thread>

#include "engine/net/test_hooks.h"

namespace tw::engine::net {

namespace {

#ifdef TW_TEST_HOOKS
std::mutex testMu;
std::optional<testing::PublicNetwork> testNet;

std::optional<testing::PublicNetwork> currentTestNet() {
  std::lock_guard lock(testMu);
  return testNet;
}
#endif

std::optional<IPAddr> fromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    std::uint8_t b[4];
    std::memcpy(b, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return IPAddr::fromV4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::uint8_t b[16];
    std::memcpy(b, &s6->sin6_addr, 16);
    // A scope ID is a zone, which publicServiceIP refuses.
    return IPAddr::fromV6(b, s6->sin6_scope_id ? std::to_string(s6->sin6_scope_id) : "");
  }
  return std::nullopt;
}

// The system resolver on a helper thread, so that a stopped run need not wait for it.
Result<std::vector<IPAddr>> systemResolve(const Context& ctx, const std::string& host) {
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::vector<IPAddr> addrs;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host] {
    std::vector<IPAddr> found;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* a = res; a; a = a->ai_next)
        if (auto ip = fromSockaddr(a->ai_addr)) found.push_back(*ip);
      freeaddrinfo(res);
    }
    std::lock_guard lock(shared->mu);
    shared->addrs = std::move(found);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (!ctx.wait(shared->cv, lock, [&] { return shared->done; })) return fail(ctx.err());
  return shared->addrs;
}

// What the connect check and the test redirection need while curl opens sockets.
struct SocketGuard {
  std::vector<IPAddr> checked;  // the only addresses a socket may go to
  bool refused = false;
#ifdef TW_TEST_HOOKS
  std::optional<testing::PublicNetwork> test;
#endif
};

curl_socket_t openCheckedSocket(void* p, curlsocktype purpose, curl_sockaddr* address) {
  auto& guard = *static_cast<SocketGuard*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto ip = fromSockaddr(&address->addr);
  const auto sameAs = [&](const IPAddr& a) {
    IPAddr x = ip->unmap(), y = a.unmap();
    return x.v4 == y.v4 && x.bytes == y.bytes && x.zone == y.zone;
  };
  // Only an address that was resolved and checked for this request: should curl ever resolve
  // the name itself, a different answer still cannot be reached.
  if (!ip || !publicServiceIP(*ip) ||
      std::none_of(guard.checked.begin(), guard.checked.end(), sameAs)) {
    guard.refused = true;
    return CURL_SOCKET_BAD;
  }
#ifdef TW_TEST_HOOKS
  if (guard.test) {
    // The checked public address stands for a local test server.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(guard.test->connectPort);
    inet_pton(AF_INET, guard.test->connectHost.c_str(), &local.sin_addr);
    std::memcpy(&address->addr, &local, sizeof local);
    address->addrlen = sizeof local;
    address->family = AF_INET;
  }
#endif
  return socket(address->family, address->socktype, address->protocol);
}

// Host and port as curl itself reads the URL, so that the name checked is the name curl uses.
struct Target {
  std::string host;  // without brackets
  long port = 443;
};

Result<Target> targetOf(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return fail(ErrNeedPublicHTTPS);
  Target t;
  bool good = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* host = nullptr;
  char* scheme = nullptr;
  char* port = nullptr;
  if (good) good = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  if (good) good = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (good) good = curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (good) {
    good = std::string_view(scheme) == "https";
    t.host = host;
    t.port = std::strtol(port, nullptr, 10);
  }
  curl_free(host);
  curl_free(scheme);
  curl_free(port);
  curl_url_cleanup(u);
  if (!good || t.host.empty() || t.port <= 0 || t.port > 65535) return fail(ErrNeedPublicHTTPS);
  if (t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  return t;
}

}  // namespace

Result<std::vector<IPAddr>> checkedPublicAddresses(const Context& ctx, const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return fail(ErrNeedPublicHTTPS);
  std::vector<IPAddr> addrs;
  bool answered = false;
#ifdef TW_TEST_HOOKS
  if (auto test = currentTestNet()) {
    if (auto it = test->names.find(host); it != test->names.end()) {
      for (const auto& text : it->second)
        if (auto ip = IPAddr::parse(text)) addrs.push_back(*ip);
      answered = true;
    }
  }
#endif
  if (!answered) {
    auto found = systemResolve(ctx, host);
    if (!found) return fail(found.error());
    addrs = std::move(*found);
  }
  if (addrs.empty()) return fail(ErrNeedPublicHTTPS);
  // One private address among public ones refuses the whole name.
  for (const auto& ip : addrs)
    if (!publicServiceIP(ip)) return fail(ErrNeedPublicHTTPS);
  return addrs;
}

PublicPool& PublicPool::shared() {
  static PublicPool* pool = new PublicPool();  // lives as long as the program
  return *pool;
}

std::unique_ptr<CurlSlot> PublicPool::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  return std::make_unique<CurlSlot>();
}

void PublicPool::give(std::unique_ptr<CurlSlot> slot) {
  constexpr std::size_t kMaxIdle = 8;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(slot));
}

Result<TransferOutcome> PublicPool::send(const Context& ctx, const HttpRequest& req,
                                         const TransferHooks* hooks) {
  if (req.url.find('\0') != std::string::npos) return fail(ErrNeedPublicHTTPS);
  const Target target = TRY(targetOf(req.url));
  const std::vector<IPAddr> addrs = TRY(checkedPublicAddresses(ctx, target.host));

  SocketGuard guard;
  guard.checked = addrs;
  TransferLimits limits;
  limits.maxBody = kPublicBodyLimit;
#ifdef TW_TEST_HOOKS
  guard.test = currentTestNet();
  if (guard.test && guard.test->requestLimit.count() > 0) limits.total = guard.test->requestLimit;
#endif

  // Pin the name to the checked addresses: curl resolves nothing itself.
  std::string pinned;
  for (const auto& ip : addrs) {
    if (!pinned.empty()) pinned += ',';
    pinned += ip.v4 ? ip.toString() : "[" + ip.toString() + "]";
  }
  const std::string hostPort = target.host + ":" + std::to_string(target.port);
  const bool literal = IPAddr::parse(target.host).has_value();
  std::string clearEntry = "-" + hostPort;
  std::string pinEntry = hostPort + ":" + pinned;

  SlotSetup setup;
  setup.acceptStatus = [](long status) { return status >= 200 && status <= 299; };
  curl_slist* resolve = nullptr;
  if (!literal) {
    resolve = curl_slist_append(resolve, clearEntry.c_str());
    resolve = curl_slist_append(resolve, pinEntry.c_str());
  }
  setup.configure = [&](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never a proxy, whatever *_proxy says
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_PRE_PROXY, "");
    if (resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openCheckedSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &guard);
#ifdef TW_TEST_HOOKS
    if (guard.test && !guard.test->caFile.empty())
      curl_easy_setopt(easy, CURLOPT_CAINFO, guard.test->caFile.c_str());
#endif
  };

  auto slot = take();
  TransferOutcome out = slot->perform(ctx, req, limits, setup, hooks);
  curl_slist_free_all(resolve);
  give(std::move(slot));
  if (guard.refused) return fail(ErrNeedPublicHTTPS);
  return out;
}

}  // namespace tw::engine::net

#ifdef TW_TEST_HOOKS
namespace tw::engine::net::testing {
void setPublicNetwork(std::optional<PublicNetwork> net) {
  std::lock_guard lock(testMu);
  testNet = std::move(net);
}
}  // namespace tw::engine::net::testing
#endif
