#pragma once
// One HTTP exchange over libcurl, shared by the public-service pool and the arXiv client.
//
// A `CurlSlot` is an easy handle paired with its own multi handle. The multi handle owns the
// connection cache, so a slot that is used again reuses its warm connection, and the transfer is
// driven with curl_multi_poll so that a stop request wakes it at once (curl_multi_wakeup) instead
// of waiting for curl's next progress tick.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

typedef void CURL;
typedef void CURLM;

namespace tw::engine::net {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string body;                  // POST only
};

struct TransferLimits {
  std::size_t maxBody = 0;  // more than this many body bytes fails as TooLarge
  std::chrono::milliseconds total{60000};
  std::chrono::milliseconds connect{10000};
};

// Phase notices for the model call: the request went out, the first response byte came in.
struct TransferHooks {
  std::function<void()> requestWritten;
  std::function<void()> firstByte;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  long newConnections = 0;  // connections curl had to open for this exchange
};

enum class TransferFailure {
  None,
  Canceled,      // the context ended; see ctx.err()
  Refused,       // an address that the connect check refused
  Send,          // no response arrived (connect, TLS, time-out before the headers, ...)
  Read,          // the response began but its body could not be read to the end
  TooLarge,      // the body passed maxBody
  StatusRefused  // the final status was outside what the caller accepts; body not read
};

struct TransferOutcome {
  TransferFailure failure = TransferFailure::None;
  std::string detail;  // curl's text for Send and Read
  HttpResponse response;
};

// The options every request of a slot gets on top of the request itself.
struct SlotSetup {
  std::function<void(CURL*)> configure;  // proxy, pinning, CA, protocols
  // Statuses for which the body is read; others end the exchange after the headers.
  std::function<bool(long)> acceptStatus;
};

class CurlSlot {
 public:
  CurlSlot();
  ~CurlSlot();
  CurlSlot(const CurlSlot&) = delete;
  CurlSlot& operator=(const CurlSlot&) = delete;

  bool ok() const { return easy_ && multi_; }
  TransferOutcome perform(const Context& ctx, const HttpRequest& req, const TransferLimits& limits,
                          const SlotSetup& setup, const TransferHooks* hooks);

 private:
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
};

// curl_global_init once per program, before any slot exists.
void ensureCurl();

}  // namespace tw::engine::net
