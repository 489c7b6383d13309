// The multipart/form-data stream reader.
#include "server/multipart.h"

#include <algorithm>
#include <cstring>

namespace tw::server {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxPartHeader = 16 * 1024;

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after the first ";" of a header value (name=value or name="quoted").
std::optional<std::string> headerParam(std::string_view value, std::string_view want) {
  std::size_t semi = value.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(semi + 1);
  while (!rest.empty()) {
    rest = trim(rest);
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = trim(rest.substr(0, eq));
    rest.remove_prefix(eq + 1);
    rest = trim(rest);
    std::string parsed;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        parsed.push_back(rest[i]);
      }
      if (i >= rest.size()) return std::nullopt;  // unterminated
      rest.remove_prefix(i + 1);
      std::size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      std::size_t next = rest.find(';');
      parsed = std::string(trim(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (equalFold(name, want)) return parsed;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MultipartReader::boundaryOf(std::string_view contentType) {
  std::string_view type = trim(contentType.substr(0, contentType.find(';')));
  if (!equalFold(type, "multipart/form-data")) return std::nullopt;
  auto b = headerParam(contentType, "boundary");
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

MultipartReader::MultipartReader(Body& body, std::string boundary)
    : body_(body), delimiter_("\r\n--" + boundary), buf_("\r\n") {}

Status MultipartReader::fill(std::size_t want) {
  char chunk[kChunk];
  while (buf_.size() < want && !eof_) {
    std::size_t n = TRY(body_.read(chunk, std::min(sizeof chunk, want - buf_.size() + kChunk)));
    if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, n);
    }
  }
  return ok();
}

Result<std::optional<MultipartReader::Part>> MultipartReader::next() {
  if (done_) return std::optional<Part>();
  if (inPart_) {
    char scratch[kChunk];
    while (TRY(read(scratch, sizeof scratch)) != 0) {
    }
  }
  // Find the delimiter (skipping a preamble before the first one).
  for (;;) {
    TRY_STATUS(fill(delimiter_.size() + kChunk));
    std::size_t at = buf_.find(delimiter_);
    if (at != std::string::npos) {
      buf_.erase(0, at + delimiter_.size());
      break;
    }
    if (eof_) return fail("multipart: missing boundary");
    buf_.erase(0, buf_.size() - (delimiter_.size() - 1));
  }
  TRY_STATUS(fill(2));
  if (buf_.starts_with("--")) {
    done_ = true;
    return std::optional<Part>();
  }
  // Transport padding, then the line end.
  TRY_STATUS(fill(kMaxPartHeader));
  std::size_t lineEnd = buf_.find("\r\n");
  if (lineEnd == std::string::npos || trim(std::string_view(buf_).substr(0, lineEnd)).size() != 0)
    return fail("multipart: malformed boundary line");
  buf_.erase(0, lineEnd + 2);

  TRY_STATUS(fill(kMaxPartHeader));
  std::size_t headerEnd;
  if (buf_.starts_with("\r\n")) {
    headerEnd = 0;
  } else {
    std::size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos || end > kMaxPartHeader)
      return fail("multipart: part header too long or unterminated");
    headerEnd = end + 2;
  }
  Part part;
  bool formData = false;
  std::string_view headers = std::string_view(buf_).substr(0, headerEnd);
  while (!headers.empty()) {
    std::size_t eol = headers.find("\r\n");
    std::string_view line = headers.substr(0, eol);
    headers.remove_prefix(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("multipart: malformed part header");
    if (!equalFold(trim(line.substr(0, colon)), "content-disposition")) continue;
    std::string_view value = trim(line.substr(colon + 1));
    formData = equalFold(trim(value.substr(0, value.find(';'))), "form-data");
    if (auto name = headerParam(value, "name")) part.name = *name;
    if (auto file = headerParam(value, "filename")) part.filename = *file;
  }
  buf_.erase(0, headerEnd + 2);
  if (!formData) part.name.clear();
  inPart_ = true;
  return std::optional<Part>(std::move(part));
}

Result<std::size_t> MultipartReader::read(char* out, std::size_t n) {
  if (!inPart_ || n == 0) return std::size_t{0};
  TRY_STATUS(fill(delimiter_.size() + std::min(n, kChunk)));
  std::size_t at = buf_.find(delimiter_);
  std::size_t avail;
  if (at != std::string::npos) {
    avail = at;
    if (avail == 0) {
      inPart_ = false;
      return std::size_t{0};
    }
  } else {
    if (eof_) return fail("multipart: unexpected end of body");
    avail = buf_.size() - (delimiter_.size() - 1);
  }
  std::size_t k = std::min(avail, n);
  std::memcpy(out, buf_.data(), k);
  buf_.erase(0, k);
  return k;
}

}  // namespace tw::server
