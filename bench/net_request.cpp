// Per-request overhead of the public-service pool over a warm local HTTPS connection: 100
// sequential requests through one pool (p50/p99 and the TLS handshakes the pool saved), and the
// same requests each on a fresh pool (a handshake every time) for comparison. The server is the
// tests' local HTTPS server, reached through the test-only name seam.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "../tests/unit/net/https_test_server.h"
#include "engine/net/fetch.h"
#include "engine/net/test_hooks.h"

namespace {

using namespace tw;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
#ifndef TW_TEST_HOOKS
  std::puts("net_request: built without test hooks, nothing to measure");
  return 0;
#else
  auto pki = testnet::TestPKI::make({"bench.example.com"});
  if (!pki.ok()) {
    std::puts("net_request: openssl could not make a test CA");
    return 1;
  }
  const std::string body = R"({"items":[1,2,3],"name":"bench"})";
  // "/hang" is read and never answered: the stop measurement below.
  testnet::HttpsServer server(pki, [&](const testnet::Request& r, testnet::Conn& c) {
    if (r.target != "/hang") c.respond(200, body);
  });
  engine::net::testing::PublicNetwork net;
  net.names = {{"bench.example.com", {"93.184.216.34"}}};
  net.connectPort = server.port();
  net.caFile = pki.caFile;
  engine::net::testing::setPublicNetwork(net);

  engine::net::HttpRequest req;
  req.url = "https://bench.example.com/data.json";
  req.headers = {"Accept: application/json"};
  constexpr int kRequests = 100;

  auto measure = [&](bool fresh, std::vector<double>& ms) {
    engine::net::PublicPool warm;
    if (!fresh && !engine::requestJSON(Context::background(), req, warm, {})) return false;
    const int before = server.handshakes();
    const int asked = server.requests();
    for (int i = 0; i < kRequests; ++i) {
      engine::net::PublicPool once;
      auto t0 = Clock::now();
      auto got = engine::requestJSON(Context::background(), req, fresh ? once : warm, {});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!got) {
        std::printf("request failed: %s\n", got.error().message().c_str());
        return false;
      }
    }
    std::printf(
        "%-28s p50 %.3f ms  p99 %.3f ms  server saw %d requests, %d TLS handshakes (saved %d)\n",
        fresh ? "fresh connection each time" : "warm pooled connection", percentile(ms, 0.50),
        percentile(ms, 0.99), server.requests() - asked, server.handshakes() - before,
        kRequests - (server.handshakes() - before));
    return true;
  };
  // From the stop request to the return of a request that is waiting for its answer.
  auto stopLatency = [&] {
    std::vector<double> ms;
    engine::net::HttpRequest hang = req;
    hang.url = "https://bench.example.com/hang";
    for (int i = 0; i < 20; ++i) {
      auto [ctx, cancel] = Context::background().withCancel();
      const int seen = server.requests();
      Clock::time_point stopped;
      std::thread t([&, ctx = ctx] { (void)engine::FetchPublicJSON(ctx, hang.url); });
      server.waitForRequests(seen + 1);
      stopped = Clock::now();
      cancel();
      t.join();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - stopped).count());
    }
    std::printf("%-28s p50 %.3f ms  max %.3f ms (20 stops)\n", "stop during a request",
                percentile(ms, 0.50), percentile(ms, 1.0));
  };
  std::vector<double> warmMs, freshMs;
  const bool ok = measure(false, warmMs) && measure(true, freshMs);
  stopLatency();
  engine::net::testing::setPublicNetwork(std::nullopt);
  pki.remove();
  return ok ? 0 : 1;
#endif
}
