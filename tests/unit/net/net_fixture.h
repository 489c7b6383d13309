#pragma once
// Shared set-up for the network tests: one test CA per test program, a local HTTPS server per
// test, and the test-only seams that map public test names onto it.
#include <gtest/gtest.h>

#include <memory>

#include "engine/net/test_hooks.h"
#include "https_test_server.h"

namespace tw::testnet {

// Names the server certificate covers.
inline const std::vector<std::string> kCertNames = {"json.example.com", "json6.example.com",
                                                    "api.example.com", "models.example.com",
                                                    "export.arxiv.org"};

inline const TestPKI& pki() {
  static TestPKI* p = [] {
    auto* made = new TestPKI(TestPKI::make(kCertNames));
    std::atexit([] { pki().remove(); });
    return made;
  }();
  return *p;
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pki().ok()) << "openssl could not make the test CA"; }
  void TearDown() override {
    engine::net::testing::setPublicNetwork(std::nullopt);
    engine::net::testing::setArxivNetwork(std::nullopt);
    server.reset();
  }

  // Starts the server and points the public names at it: each maps to a public address that
  // passes the real check; sockets to it land on the server.
  void serve(Handler h, std::map<std::string, std::vector<std::string>> extraNames = {},
             std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    server = std::make_unique<HttpsServer>(pki(), std::move(h));
    engine::net::testing::PublicNetwork net;
    net.names = {{"json.example.com", {"93.184.216.34"}},
                 {"json6.example.com", {"2606:4700:4700::1111"}},
                 {"api.example.com", {"93.184.216.35"}},
                 {"models.example.com", {"93.184.216.36"}}};
    for (auto& [k, v] : extraNames) net.names[k] = v;
    net.connectPort = server->port();
    net.caFile = pki().caFile;
    net.requestLimit = limit;
    engine::net::testing::setPublicNetwork(net);
    engine::net::testing::ArxivNetwork ax;
    ax.connectTo = "export.arxiv.org:443:127.0.0.1:" + std::to_string(server->port());
    ax.caFile = pki().caFile;
    ax.spacing = std::chrono::milliseconds(300);
    engine::net::testing::setArxivNetwork(ax);
  }

  std::unique_ptr<HttpsServer> server;
};

}  // namespace tw::testnet
