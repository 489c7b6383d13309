#pragma once
// Seams for tests only, compiled with TW_TEST_HOOKS. Nothing in the program calls them: there is
// no option or environment variable that reaches them. They let tests reach local HTTPS servers
// under public names while the address checks stay exactly as they are in the program.
#ifdef TW_TEST_HOOKS
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::engine::net::testing {

struct PublicNetwork {
  // Resolver answers by host name; names not listed go to the system resolver.
  std::map<std::string, std::vector<std::string>> names;
  // Every socket to a checked address is connected here instead (a local test server).
  std::string connectHost = "127.0.0.1";
  std::uint16_t connectPort = 0;
  std::string caFile;                         // the test CA, in place of the system store
  std::chrono::milliseconds requestLimit{0};  // 0: the normal 60 s
};

struct ArxivNetwork {
  std::string connectTo;  // curl CONNECT_TO entry, "export.arxiv.org:443:127.0.0.1:port"
  std::string caFile;
  std::chrono::milliseconds spacing{0};  // 0: the normal 3 s
  std::chrono::milliseconds limit{0};    // 0: the normal 25 s
  std::function<void()> onStart;         // told when a request is recorded as started
};

void setPublicNetwork(std::optional<PublicNetwork> net);
void setArxivNetwork(std::optional<ArxivNetwork> net);

}  // namespace tw::engine::net::testing
#endif
