#pragma once
// Public-service connections: the one pool shared by the credentialed fetch, the public fetch and
// the model call.
//
// Names are resolved here, not by curl: every address of the answer must pass publicServiceIP,
// else the whole name is refused before any connection is made. curl is then pinned to exactly
// the checked addresses (CURLOPT_RESOLVE), so a second, different DNS answer cannot take the
// request elsewhere, and every socket curl opens must go to one of those checked addresses
// (CURLOPT_OPENSOCKETFUNCTION) as a backstop. No proxy is ever used; certificate and host-name
// verification are always on; redirects are never followed.
//
// The pool keeps idle slots (an easy handle with its own multi handle and connection cache),
// newest first, so sequential requests to one service reuse one warm TLS connection. A curl
// share handle would also share connections, but it needs lock callbacks around the whole
// cache and a multi handle per request for prompt cancellation anyway; per-slot caches need
// no locks at all.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/net/transfer.h"
#include "engine/origin.h"

namespace tw::engine::net {

inline constexpr std::size_t kPublicBodyLimit = 8 * 1024 * 1024;

// All addresses of `host`, each one public, in the resolver's order; ErrNeedPublicHTTPS when the
// name does not resolve or any address is not public. Resolution honours the context.
Result<std::vector<IPAddr>> checkedPublicAddresses(const Context& ctx, const std::string& host);

class PublicPool {
 public:
  // The program's pool.
  static PublicPool& shared();

  // Sends the request to a public HTTPS service. ErrNeedPublicHTTPS when the URL cannot be used
  // or its host is refused (nothing is sent then). Other failures come back in the outcome.
  Result<TransferOutcome> send(const Context& ctx, const HttpRequest& req,
                               const TransferHooks* hooks = nullptr);

 private:
  std::unique_ptr<CurlSlot> take();
  void give(std::unique_ptr<CurlSlot> slot);

  std::mutex mu_;
  std::vector<std::unique_ptr<CurlSlot>> idle_;  // most recently used last
};

}  // namespace tw::engine::net
