#pragma once
// In-memory requests and answers for handler tests: no sockets.
#include <algorithm>
#include <string>

#include "server/http_server.h"

namespace tw::server::testing {

// A body served from a string, with the server's limit rule: reading past it fails.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(char* out, std::size_t n) override {
    if (pos_ > limit_) return fail(ErrBodyTooLarge);
    std::size_t left = data_.size() - pos_;
    std::size_t take = std::min(n, left);
    std::copy_n(data_.data() + pos_, take, out);
    pos_ += take;
    read_ += take;
    if (pos_ > limit_) return fail(ErrBodyTooLarge);
    return take;
  }
  void setLimit(std::uint64_t limit) override { limit_ = limit; }
  std::size_t bytesRead() const { return read_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t read_ = 0;
  std::uint64_t limit_ = UINT64_MAX;
};

struct FakeRequest {
  Request req;
  StringBody body;
  FakeRequest(std::string method, std::string target, std::string data = "")
      : body(std::move(data)) {
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = &body;
    req.contentLength = 0;
  }
  FakeRequest& header(std::string_view name, std::string_view value) {
    req.headers.add(name, value);
    return *this;
  }
};

class Recorder final : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body += data;
    return {};
  }
  Status flush() override {
    if (status_ == 0) status_ = 200;
    flushed = true;
    return {};
  }
  bool headerWritten() const override { return status_ != 0; }

  int status() const { return status_ == 0 ? 200 : status_; }
  std::string header(std::string_view name) const { return std::string(headers_.get(name)); }

  std::string body;
  bool flushed = false;

 private:
  Headers headers_;
  int status_ = 0;
};

}  // namespace tw::server::testing
