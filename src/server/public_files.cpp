#include "server/public_files.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/token.h"
#include "server/respond.h"

namespace tw::server {

namespace {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::string contentRange(std::uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal that fits in 63 bits.
std::optional<std::uint64_t> parseOffset(std::string_view s) {
  auto v = parseDecimal(s);
  if (!v || *v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

enum class RangeError { None, Invalid, NoOverlap };

// The ranges of a "Range: bytes=..." header against a file of `size` bytes.
RangeError parseRanges(std::string_view s, std::uint64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view prefix = "bytes=";
  if (s.substr(0, prefix.size()) != prefix) return RangeError::Invalid;
  s.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    auto comma = s.find(',');
    std::string_view ra = trim(s.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view first = trim(ra.substr(0, dash)), last = trim(ra.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // The last `n` bytes.
        if (last.empty() || last[0] == '-') return RangeError::Invalid;
        auto n = parseOffset(last);
        if (!n) return RangeError::Invalid;
        std::uint64_t take = std::min(*n, size);
        if (take == 0) {
          noOverlap = true;  // the last 0 bytes: nothing to send
        } else {
          r.start = size - take;
          r.length = take;
          out.push_back(r);
        }
      } else {
        auto start = parseOffset(first);
        if (!start) return RangeError::Invalid;
        if (*start >= size) {
          noOverlap = true;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseOffset(last);
            if (!end || r.start > *end) return RangeError::Invalid;
            r.length = std::min(*end, size - 1) - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

// The path with empty, "." and ".." segments resolved, as a browser would send it.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segs;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto seg : segs) {
    out += '/';
    out.append(seg);
  }
  return out.empty() ? "/" : out;
}

const EmbeddedFile* find(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& f : files)
    if (path == f.path) return &f;
  return nullptr;
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
  };
  for (const auto& [e, t] : types)
    if (e == ext) return t;
  return "application/octet-stream";
}

void serveFiles(std::span<const EmbeddedFile> files, Request& req, ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    w.headers().set("Allow", "GET, HEAD");
    w.writeHeader(405);
    return;
  }
  auto decoded = unescapePath(req.path());
  if (!decoded || decoded->empty() || (*decoded)[0] != '/') return notFound(req, w);
  std::string path = *decoded;
  constexpr std::string_view index = "/index.html";
  // Only the start page redirects, and only to "/": a Location built from the request path
  // ("//evil.example/index.html") would send the browser off-site.
  if (cleanPath(path) == index) {
    w.headers().set("Location", "/");
    w.writeHeader(301);
    return;
  }
  if (path == "/") path = index;
  const EmbeddedFile* f = find(files, std::string_view(path).substr(1));
  if (!f) return notFound(req, w);

  std::string_view data(reinterpret_cast<const char*>(f->data), f->size);
  std::string_view type = contentTypeFor(f->path);
  std::uint64_t size = f->size;
  std::vector<ByteRange> ranges;
  // If-Range names a version we cannot confirm (no tag, no time): the whole file.
  std::string_view rangeHeader =
      req.headers.get("If-Range").empty() ? req.headers.get("Range") : std::string_view();
  if (!rangeHeader.empty()) {
    switch (parseRanges(rangeHeader, size, ranges)) {
      case RangeError::None:
        break;
      case RangeError::NoOverlap:
        w.headers().set("Content-Range", "bytes */" + std::to_string(size));
        plainError(w, 416, "invalid range: failed to overlap");
        return;
      case RangeError::Invalid:
        plainError(w, 416, "invalid range");
        return;
    }
    std::uint64_t sum = 0;
    for (const auto& r : ranges) sum += r.length;
    if (sum > size) ranges.clear();  // asking for more than the file: send it whole
  }

  int status = 200;
  std::string body;
  std::string_view send = data;
  if (ranges.size() == 1) {
    status = 206;
    w.headers().set("Content-Range", ranges[0].contentRange(size));
    send = data.substr(ranges[0].start, ranges[0].length);
    w.headers().set("Content-Type", type);
  } else if (ranges.size() > 1) {
    status = 206;
    std::string boundary = Token().substr(0, 60);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      body += i == 0 ? "--" : "\r\n--";
      body += boundary + "\r\nContent-Range: " + ranges[i].contentRange(size) +
              "\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
      body.append(data.substr(ranges[i].start, ranges[i].length));
    }
    body += "\r\n--" + boundary + "--\r\n";
    send = body;
    w.headers().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    w.headers().set("Content-Type", type);
  }
  w.headers().set("Accept-Ranges", "bytes");
  w.headers().set("Content-Length", std::to_string(send.size()));
  w.writeHeader(status);
  if (req.method != "HEAD") (void)w.write(send);
}

}  // namespace tw::server
