#include "engine/net/transfer.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stop_token>

namespace tw::engine::net {

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlSlot::CurlSlot() {
  ensureCurl();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
}

CurlSlot::~CurlSlot() {
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
}

namespace {

// State the callbacks share during one exchange.
struct Exchange {
  CURL* easy = nullptr;
  const TransferLimits* limits = nullptr;
  const SlotSetup* setup = nullptr;
  const TransferHooks* hooks = nullptr;
  const std::string* upload = nullptr;
  std::size_t uploaded = 0;
  bool wroteRequest = false;
  bool sawByte = false;
  bool headersDone = false;  // a final (non-1xx) header block ended
  bool tooLarge = false;
  bool statusRefused = false;
  long status = 0;
  std::string body;
};

void noteFirstByte(Exchange& x) {
  if (x.sawByte) return;
  x.sawByte = true;
  // A body-less request is written once curl starts waiting; the answer proves it at the latest.
  if (!x.wroteRequest) {
    x.wroteRequest = true;
    if (x.hooks && x.hooks->requestWritten) x.hooks->requestWritten();
  }
  if (x.hooks && x.hooks->firstByte) x.hooks->firstByte();
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* p) {
  auto& x = *static_cast<Exchange*>(p);
  const std::size_t len = size * n;
  noteFirstByte(x);
  std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(x.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      x.status = code;
      x.headersDone = true;
      if (x.setup->acceptStatus && !x.setup->acceptStatus(code)) {
        x.statusRefused = true;
        return 0;  // the body is not wanted: end the exchange here
      }
    }
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto& x = *static_cast<Exchange*>(p);
  const std::size_t len = size * n;
  noteFirstByte(x);
  // Stop as soon as the cap is passed: at most one receive buffer beyond it is ever read.
  if (x.body.size() + len > x.limits->maxBody) {
    x.tooLarge = true;
    return 0;
  }
  x.body.append(data, len);
  return len;
}

std::size_t onUpload(char* buf, std::size_t size, std::size_t n, void* p) {
  auto& x = *static_cast<Exchange*>(p);
  const std::size_t room = size * n;
  const std::size_t left = x.upload->size() - x.uploaded;
  const std::size_t take = std::min(room, left);
  std::copy_n(x.upload->data() + x.uploaded, take, buf);
  x.uploaded += take;
  // The whole body is in curl's hands: the request is written.
  if (x.uploaded == x.upload->size() && !x.wroteRequest) {
    x.wroteRequest = true;
    if (x.hooks && x.hooks->requestWritten) x.hooks->requestWritten();
  }
  return take;
}

}  // namespace

TransferOutcome CurlSlot::perform(const Context& ctx, const HttpRequest& req,
                                  const TransferLimits& limits, const SlotSetup& setup,
                                  const TransferHooks* hooks) {
  TransferOutcome out;
  if (ctx.done()) {
    out.failure = TransferFailure::Canceled;
    return out;
  }
  if (!ok()) {
    out.failure = TransferFailure::Send;
    out.detail = "curl unavailable";
    return out;
  }
  // Keeps the connection cache (it lives in the multi handle) and forgets every option.
  curl_easy_reset(easy_);
  Exchange x;
  x.easy = easy_;
  x.limits = &limits;
  x.setup = &setup;
  x.hooks = hooks;
  x.upload = &req.body;

  curl_slist* headers = nullptr;
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  // No "Expect: 100-continue" round trip for larger bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy_, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, 60L);  // idle connections close after 60 s
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &x);
  if (req.method == "POST") {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, onUpload);
    curl_easy_setopt(easy_, CURLOPT_READDATA, &x);
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  }
  if (setup.configure) setup.configure(easy_);

  CURLcode result = CURLE_OK;
  bool finished = false;
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    curl_slist_free_all(headers);
    out.failure = TransferFailure::Send;
    out.detail = "curl multi";
    return out;
  }
  {
    // A stop request wakes the poll below at once.
    CURLM* multi = multi_;
    std::stop_callback wake(ctx.token(), [multi] { curl_multi_wakeup(multi); });
    while (!finished) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (ctx.done()) break;
      int timeout = 1000;
      if (auto dl = ctx.deadline()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000));
      }
      curl_multi_poll(multi_, nullptr, 0, timeout, nullptr);
    }
  }
  curl_multi_remove_handle(multi_, easy_);
  // Header lines may carry a credential: overwrite curl's copies before they are freed.
  for (curl_slist* h = headers; h; h = h->next) OPENSSL_cleanse(h->data, std::strlen(h->data));
  curl_slist_free_all(headers);
  curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &out.response.newConnections);

  if (!finished) {
    out.failure = TransferFailure::Canceled;
    return out;
  }
  out.response.status = x.status;
  if (x.statusRefused) {
    out.failure = TransferFailure::StatusRefused;
    return out;
  }
  if (x.tooLarge) {
    out.failure = TransferFailure::TooLarge;
    return out;
  }
  if (result != CURLE_OK) {
    if (ctx.done()) {
      out.failure = TransferFailure::Canceled;
      return out;
    }
    out.failure = x.headersDone ? TransferFailure::Read : TransferFailure::Send;
    out.detail = curl_easy_strerror(result);
    return out;
  }
  out.response.body = std::move(x.body);
  return out;
}

}  // namespace tw::engine::net
