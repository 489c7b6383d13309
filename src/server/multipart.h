#pragma once
// A multipart/form-data body read part by part as it arrives; nothing holds more than one
// buffer of it.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/http_server.h"

namespace tw::server {

class MultipartReader {
 public:
  struct Part {
    std::string name;      // the form field's name
    std::string filename;  // empty when the part is not a file
  };

  // The boundary of a "multipart/form-data" Content-Type, or nullopt when it is not one.
  static std::optional<std::string> boundaryOf(std::string_view contentType);

  MultipartReader(Body& body, std::string boundary);

  // The next part's headers (the rest of the current part is skipped), nullopt after the last.
  Result<std::optional<Part>> next();
  // Content of the current part; 0 at its end.
  Result<std::size_t> read(char* out, std::size_t n);

 private:
  Status fill(std::size_t want);  // until buf_ holds `want` bytes or the body ends

  Body& body_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::string buf_;
  bool eof_ = false;
  bool inPart_ = false;
  bool done_ = false;
};

}  // namespace tw::server
