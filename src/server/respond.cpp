#include "server/respond.h"

#include "base/percent.h"

#include <optional>

namespace tw::server {

void setSecurityHeaders(Headers& h) {
  h.set("Referrer-Policy", "no-referrer");
  h.set("Cache-Control", "no-store");
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  h.set("Content-Security-Policy",
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
        "data:; connect-src 'self'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; "
        "form-action 'none'");
}

int statusOf(const Error& err) {
  if (err.is(ErrNotFound)) return 404;
  if (err.is(ErrConflict)) return 409;
  if (err.is(ErrInvalid)) return 400;
  if (err.is(ErrWebhookAuth)) return 403;
  return 500;
}

void respondJson(ResponseWriter& w, int status, std::string_view jsonText) {
  w.headers().set("Content-Type", kJsonType);
  w.writeHeader(status);
  std::string body;
  body.reserve(jsonText.size() + 1);
  body.append(jsonText);
  body += '\n';
  (void)w.write(body);
}

void respondError(ResponseWriter& w, int status, std::string_view message) {
  respond(w, status, ErrorBody{std::string(message)});
}

void result(ResponseWriter& w, const Status& st, std::string_view okJson) {
  if (!st) return respondError(w, statusOf(st.error()), st.error().message());
  respondJson(w, 200, okJson);
}

void respondBodyError(ResponseWriter& w, BodyError e) {
  respondError(w, 400, e == BodyError::Trailing ? kOnlyOneValue : kNeedValidJson);
}

// ---- finding the first value ---------------------------------------------------------------

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// End of a number starting at `i` by the JSON grammar; npos when it breaks off (the value is
// then invalid whatever follows).
std::size_t numberEnd(std::string_view s, std::size_t i) {
  auto digits = [&](std::size_t j) {
    std::size_t k = j;
    while (k < s.size() && isDigit(s[k])) ++k;
    return k;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '0') {
    ++i;
  } else if (isDigit(s[i])) {
    i = digits(i);
  } else {
    return std::string_view::npos;
  }
  if (i < s.size() && s[i] == '.') {
    std::size_t j = digits(i + 1);
    if (j == i + 1) return std::string_view::npos;
    i = j;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t j = digits(i);
    if (j == i) return std::string_view::npos;
    i = j;
  }
  return i;
}

// End of a string whose opening quote is at `i`; npos when it does not close.
std::size_t stringEnd(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool onlyWhitespace(std::string_view s) {
  for (char c : s)
    if (!isSpace(c)) return false;
  return true;
}

FirstValue splitFirstValue(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i >= s.size()) return {};
  std::size_t start = i;
  std::size_t end = std::string_view::npos;
  char c = s[i];
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        std::size_t e = stringEnd(s, i);
        if (e == std::string_view::npos) break;
        i = e - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) {
          end = i + 1;
          break;
        }
      }
    }
  } else if (c == '"') {
    end = stringEnd(s, i);
  } else if (c == '-' || isDigit(c)) {
    end = numberEnd(s, i);
  } else {
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s.substr(i, lit.size()) == lit) end = i + lit.size();
    }
    if (end == std::string_view::npos) return {};
  }
  // An unfinished value goes to the parser whole, which reports it.
  if (end == std::string_view::npos) return {s.substr(start), {}, true};
  return {s.substr(start, end - start), s.substr(end), true};
}

// ---- small wire helpers --------------------------------------------------------------------

std::optional<std::string> unescapePath(std::string_view s) {
  return percentUnescape(s, false);
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = percentUnescape(pair.substr(0, eq), true);
    if (!key) continue;
    auto value = percentUnescape(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) continue;
    if (*key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return static_cast<std::int64_t>(0 - v);
  return static_cast<std::int64_t>(v);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

namespace {

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 && !isTSpecial(c);
}

}  // namespace

std::string attachmentDisposition(std::string_view name) {
  std::string out = "attachment; filename";
  bool needsEncoding = false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if ((u < ' ' || u > '~') && c != '\t') needsEncoding = true;
  }
  if (needsEncoding) {
    static const char hex[] = "0123456789ABCDEF";
    out += "*=utf-8''";
    for (char c : name) {
      auto u = static_cast<unsigned char>(c);
      if (u <= ' ' || u >= 0x7F || c == '*' || c == '\'' || c == '%' || isTSpecial(c)) {
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 0x0F];
      } else {
        out += c;
      }
    }
    return out;
  }
  out += '=';
  bool token = !name.empty();
  for (char c : name)
    if (!isTokenChar(c)) token = false;
  if (token) return out.append(name);
  out += '"';
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace tw::server
