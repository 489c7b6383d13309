/*
 * Parses JSON text into a Tree that keeps every member in document order, including duplicate
 * names, and keeps each number as its original lexeme. The same scanner, given a null tree, only
 * validates. Trees convert to boost::json values or are written back directly. Both writers escape
 * <, >, &, U+2028 and U+2029, and they replace invalid UTF-8 bytes. The helpers in detail turn
 * Tree numbers into C++ integers or doubles, and they build "json: cannot unmarshal ..." errors
 * when a value has the wrong kind or range.
 */
#include "base/json.h"

#include <locale.h>
#include <stdlib.h>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace tw::json {

namespace {

// A position past the end reports a truncated document. A printable ASCII byte is shown as a
// character; any other byte is shown in hex.
Error syntaxError(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return Error("unexpected end of JSON input");
  char buf[96];
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c >= 0x20 && c < 0x7F)
    std::snprintf(buf, sizeof buf, "invalid character '%c' at offset %zu", c, pos);
  else
    std::snprintf(buf, sizeof buf, "invalid byte 0x%02x at offset %zu", c, pos);
  return Error(buf);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in 1 to 4 bytes. For example, 0x20AC becomes E2 82 AC. readString
// replaces surrogates before calling this, so it never encodes one.
void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Declared early because readString validates multibyte characters before the definition further
// down.
std::size_t utf8Length(std::string_view s, std::size_t i);

// Reads the string token at s[i] == '"'. `text` gets its contents with a lone surrogate escape
// decoded as U+FFFD; `lossy` tells whether that happened (the token alone then says what was
// written). Returns the end of the token.
Result<std::size_t> readString(std::string_view s, std::size_t i, std::string& text, bool& lossy) {
  text.clear();
  lossy = false;
  ++i;
  // Returns -2 when fewer than four characters remain and -1 on a non-hex digit. Callers treat any
  // negative value as failure.
  auto hex4At = [&](std::size_t at) -> int {
    if (at + 4 > s.size()) return -2;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = hexValue(s[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // Raw control characters are not allowed inside a JSON string; they must be escaped.
    if (c < 0x20) return fail(syntaxError(s, i));
    // Multibyte characters are validated and then copied unchanged. A malformed sequence fails at
    // its first byte.
    if (c >= 0x80) {
      std::size_t n = utf8Length(s, i);
      if (n == 0) return fail(syntaxError(s, i));
      text.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (c != '\\') {
      text += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return fail(syntaxError(s, s.size()));
    char e = s[i + 1];
    switch (e) {
      case '"':
        text += '"';
        break;
      case '\\':
        text += '\\';
        break;
      case '/':
        text += '/';
        break;
      case 'b':
        text += '\b';
        break;
      case 'f':
        text += '\f';
        break;
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      case 'u': {
        int v = hex4At(i + 2);
        if (v < 0) {
          std::size_t bad = i + 2;
          while (bad < s.size() && bad < i + 6 && hexValue(s[bad]) >= 0) ++bad;
          return fail(syntaxError(s, bad));
        }
        i += 6;
        unsigned cp = static_cast<unsigned>(v);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          int low = hex4At(i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            appendUtf8(text,
                       0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned>(low) - 0xDC00));
            i += 6;
            continue;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // A lone surrogate is grammatical JSON but no character.
          lossy = true;
          cp = 0xFFFD;
        }
        appendUtf8(text, cp);
        continue;
      }
      default:
        return fail(syntaxError(s, i + 1));
    }
    i += 2;
  }
  // Input ran out before a closing quote.
  return fail(syntaxError(s, s.size()));
}

// Only checks the grammar: an optional minus, then either a single 0 or digits with no leading
// zero, then an optional fraction and exponent. It returns where the lexeme ends. For example,
// "012" ends after "0", and scan then rejects the '1' where a comma was expected.
Result<std::size_t> readNumber(std::string_view s, std::size_t i) {
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return fail(syntaxError(s, i));
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return fail(syntaxError(s, i));
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return fail(syntaxError(s, i));
    while (digit(i)) ++i;
  }
  return i;
}

// The one JSON reader of the program: iterative, so nesting costs heap and never stack, and
// limited in depth: deep enough for any real document, shallow enough that walking a tree
// recursively stays far inside the smallest thread stack the program runs on (and inside
// SQLite's own JSON limit). With `out` null it only checks.
Status scan(std::string_view s, Tree* out, std::size_t maxDepth) {
  struct Level {
    Tree* node;  // null when only checking
    bool object;
  };
  // The stack holds the containers still open, innermost last; its size is the current depth.
  std::vector<Level> stack;
  std::string text, key;
  bool lossy = false;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && isSpace(s[i])) ++i;
  };
  // Where the next value goes: the root, the end of an array, or the member named `key`.
  auto place = [&]() -> Tree* {
    if (!out) return nullptr;
    if (stack.empty()) return out;
    // Pointers kept on the stack stay valid. An open node sits in its parent's items or members,
    // and only the innermost open container ever grows, so no vector holding an open node is
    // reallocated.
    Tree* top = stack.back().node;
    if (!stack.back().object) return &top->items.emplace_back();
    return &top->members.emplace_back(std::move(key), Tree{}).second;
  };
  // Reads `"name" :` of an object member into `key`.
  auto memberName = [&]() -> Status {
    skip();
    if (i >= s.size() || s[i] != '"') return fail(syntaxError(s, i));
    // A lossy key keeps U+FFFD in its text. Unlike string values, keys keep no raw token.
    bool keyLossy = false;
    i = TRY(readString(s, i, key, keyLossy));
    skip();
    if (i >= s.size() || s[i] != ':') return fail(syntaxError(s, i));
    ++i;
    return {};
  };
  for (;;) {
    // A value.
    skip();
    if (i >= s.size()) return fail(syntaxError(s, i));
    char c = s[i];
    bool closed = false;  // a value is complete
    if (c == '{' || c == '[') {
      // Up to maxDepth containers may be open at once. With maxDepth 2, the third '[' of "[[[]]]"
      // fails.
      if (stack.size() >= maxDepth)
        return fail("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
      Tree* t = place();
      if (t) t->kind = c == '{' ? Tree::Kind::Object : Tree::Kind::Array;
      stack.push_back({t, c == '{'});
      ++i;
      skip();
      // An empty container is complete at once. Otherwise, an object first reads its first member
      // name, and both kinds go back to read their first value.
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        ++i;
        stack.pop_back();
        closed = true;
      } else if (c == '{') {
        TRY_STATUS(memberName());
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      std::size_t start = i;
      i = TRY(readString(s, i, text, lossy));
      if (Tree* t = place()) {
        t->kind = Tree::Kind::String;
        t->text = text;
        // The raw token is kept only when decoding lost information, so writing back reproduces
        // the original escapes.
        if (lossy) t->raw = std::string(s.substr(start, i - start));
      }
      closed = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = i;
      i = TRY(readNumber(s, i));
      if (Tree* t = place()) {
        t->kind = Tree::Kind::Number;
        // The number stays as its lexeme, so writing it back gives exactly the same digits.
        t->text = std::string(s.substr(start, i - start));
      }
      closed = true;
    } else {
      Tree::Kind kind = Tree::Kind::Null;
      bool b = false;
      // substr stops at the end of the input, so a truncated "nul" fails. Text after a literal, as
      // in "nullx", is rejected by the after-value loop.
      if (s.substr(i, 4) == "null") {
        i += 4;
      } else if (s.substr(i, 4) == "true") {
        kind = Tree::Kind::Bool;
        b = true;
        i += 4;
      } else if (s.substr(i, 5) == "false") {
        kind = Tree::Kind::Bool;
        i += 5;
      } else {
        return fail(syntaxError(s, i));
      }
      if (Tree* t = place()) {
        t->kind = kind;
        t->boolean = b;
      }
      closed = true;
    }
    (void)closed;
    // After a value: a comma, a closing bracket, or the end of the document.
    for (;;) {
      skip();
      // At top level only whitespace may follow the value.
      if (stack.empty()) {
        if (i != s.size()) return fail(syntaxError(s, i));
        return {};
      }
      if (i >= s.size()) return fail(syntaxError(s, i));
      bool object = stack.back().object;
      // After a comma, an object reads the next member name. A trailing comma fails, because the
      // next name or value then meets a closing bracket.
      if (s[i] == ',') {
        ++i;
        if (object) TRY_STATUS(memberName());
        break;
      }
      if (s[i] != (object ? '}' : ']')) return fail(syntaxError(s, i));
      ++i;
      // Closing a container completes a value of its parent, so the loop checks again for a comma
      // or another closing bracket.
      stack.pop_back();
    }
  }
}

void hex4(std::string& out, unsigned v) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\u";
  out += digits[(v >> 12) & 15];
  out += digits[(v >> 8) & 15];
  out += digits[(v >> 4) & 15];
  out += digits[v & 15];
}

// Length of a valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  std::size_t n;
  unsigned cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

// A string token as written (already valid JSON), with the characters we always escape escaped.
void rawStringTo(std::string& out, std::string_view token) {
  for (std::size_t i = 0; i < token.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(token[i]);
    if (c == '<' || c == '>' || c == '&') {
      hex4(out, c);
    } else if (c == 0xE2 && i + 2 < token.size() &&
               static_cast<unsigned char>(token[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(token[i + 2]) & 0xFE) == 0xA8) {
      hex4(out, 0x2028u + (static_cast<unsigned char>(token[i + 2]) & 1u));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

const Tree* Tree::find(std::string_view k) const {
  // Searching from the end makes the last of several members with the same name win.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == k) return &it->second;
  return nullptr;
}

Result<Tree> parseTree(std::string_view text, std::size_t maxDepth) {
  Tree root;
  TRY_STATUS(scan(text, &root, maxDepth));
  return root;
}

// Applies the same grammar and depth limit as parseTree, but builds nothing.
Status valid(std::string_view text, std::size_t maxDepth) {
  return scan(text, nullptr, maxDepth);
}

boost::json::value toValue(const Tree& t) {
  switch (t.kind) {
    case Tree::Kind::Null:
      return nullptr;
    case Tree::Kind::Bool:
      return t.boolean;
    // Integer lexemes become int64 when they fit, then uint64, for example 18446744073709551615.
    // Anything with a fraction or an exponent, or too large for both, becomes a double. "-0" fails
    // both integer tests and becomes -0.0.
    case Tree::Kind::Number: {
      const char* b = t.text.data();
      const char* e = b + t.text.size();
      if (t.text.find_first_of(".eE") == std::string::npos) {
        std::int64_t i = 0;
        // "-0" stays a float: as an integer it would write back as 0.
        if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e && (i || *b != '-'))
          return i;
        std::uint64_t u = 0;
        if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return u;
      }
      double d = 0;
      std::from_chars(b, e, d);
      return d;
    }
    case Tree::Kind::String:
      return boost::json::string(t.text);
    case Tree::Kind::Array: {
      boost::json::array a;
      a.reserve(t.items.size());
      for (const auto& i : t.items) a.push_back(toValue(i));
      return a;
    }
    case Tree::Kind::Object: {
      boost::json::object o;
      // Assigning by key lets a later duplicate overwrite an earlier one, which agrees with
      // Tree::find.
      for (const auto& [k, v] : t.members) o[k] = toValue(v);
      return o;
    }
  }
  return nullptr;
}

Result<boost::json::value> parse(std::string_view text) {
  auto tree = TRY(parseTree(text));
  return toValue(tree);
}

// Compares each member name with every earlier one in the same object, then recurses. The cost is
// quadratic in the members of one object.
bool hasDuplicateKeys(const Tree& t) {
  if (t.kind == Tree::Kind::Array) {
    for (const auto& i : t.items)
      if (hasDuplicateKeys(i)) return true;
  } else if (t.kind == Tree::Kind::Object) {
    for (std::size_t i = 0; i < t.members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j)
        if (t.members[i].first == t.members[j].first) return true;
      if (hasDuplicateKeys(t.members[i].second)) return true;
    }
  }
  return false;
}

namespace {
// A byte quoteTo writes as it is.
bool plainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
}  // namespace

void quoteTo(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8Length(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // The low bit of the third byte chooses between U+2028 and U+2029.
        hex4(out, 0x2028u + (static_cast<unsigned char>(s[i + 2]) & 1u));
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
      case '>':
      case '&':
        hex4(out, c);
        break;
      default:
        if (c < 0x20) {
          hex4(out, c);
        } else {
          // Plain ASCII needs no escape: copy the whole stretch at once.
          std::size_t end = i + 1;
          while (end < s.size() && plainAscii(static_cast<unsigned char>(s[end]))) ++end;
          out.append(s.data() + i, end - i);
          i = end;
          continue;
        }
    }
    ++i;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  quoteTo(out, s);
  return out;
}

void numberTo(std::string& out, double d) {
  // JSON has no infinity or NaN, so these values are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Numbers in [1e-6, 1e21) are written in plain decimal, and all others in scientific form. With
  // no precision given, to_chars writes the shortest text that reads back to the same double.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // e-07 -> e-7, as the reference encoder writes it.
    std::size_t n = s.size();
    // Only negative exponents are shortened; large numbers keep the form "1e+21".
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

void writeTo(std::string& out, const boost::json::value& v) {
  // Writes compact JSON with no whitespace, keeping object members in the order the object stores
  // them.
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      numberTo(out, v.get_double());
      break;
    case boost::json::kind::string:
      quoteTo(out, std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& i : v.get_array()) {
        if (!first) out += ',';
        first = false;
        writeTo(out, i);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        quoteTo(out, std::string_view(kv.key().data(), kv.key().size()));
        out += ':';
        writeTo(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

std::string write(const boost::json::value& v) {
  std::string out;
  writeTo(out, v);
  return out;
}

void writeTo(std::string& out, const Tree& t) {
  switch (t.kind) {
    case Tree::Kind::Null:
      out += "null";
      break;
    case Tree::Kind::Bool:
      out += t.boolean ? "true" : "false";
      break;
    // Writing the lexeme unchanged keeps numbers that a double cannot hold exactly.
    case Tree::Kind::Number:
      out += t.text;
      break;
    case Tree::Kind::String:
      // Strings re-quoted from text get the same escaping as quoteTo. Strings that kept their raw
      // token get only the escaping of rawStringTo.
      if (t.raw.empty())
        quoteTo(out, t.text);
      else
        rawStringTo(out, t.raw);
      break;
    case Tree::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < t.items.size(); ++i) {
        if (i) out += ',';
        writeTo(out, t.items[i]);
      }
      out += ']';
      break;
    case Tree::Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < t.members.size(); ++i) {
        if (i) out += ',';
        quoteTo(out, t.members[i].first);
        out += ':';
        writeTo(out, t.members[i].second);
      }
      out += '}';
      break;
  }
}

std::string write(const Tree& t) {
  std::string out;
  writeTo(out, t);
  return out;
}

std::optional<double> parseNumber(std::string_view lexeme) {
  double d = 0;
  auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
  if (r.ec == std::errc() && r.ptr == lexeme.data() + lexeme.size()) {
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  // Any failure other than a complete lexeme that is out of range is rejected.
  if (r.ec != std::errc::result_out_of_range || r.ptr != lexeme.data() + lexeme.size())
    return std::nullopt;
  // Out of range: strtod in the C locale tells overflow (infinite) from underflow (0 or subnormal).
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string copy(lexeme);
  char* end = nullptr;
  d = strtod_l(copy.c_str(), &end, cLocale);
  // Overflow gives infinity and is refused, while underflow is accepted. For example, "1e400"
  // gives nullopt and "1e-400" gives 0.
  if (end != copy.c_str() + copy.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

Result<RawJson> RawJson::from(std::string_view text) {
  auto t = TRY(parseTree(text));
  return RawJson::of(t);
}

namespace detail {

const char* kindName(Tree::Kind k) {
  switch (k) {
    case Tree::Kind::Null:
      return "null";
    case Tree::Kind::Bool:
      return "bool";
    case Tree::Kind::Number:
      return "number";
    case Tree::Kind::String:
      return "string";
    case Tree::Kind::Array:
      return "array";
    case Tree::Kind::Object:
      return "object";
  }
  return "value";
}

// For example, the number 1.5 wanted as an integer in field count gives "json: cannot unmarshal
// number 1.5 into field count of type integer".
Error typeError(const Tree& t, std::string_view want, std::string_view where) {
  std::string what = kindName(t.kind);
  if (t.kind == Tree::Kind::Number) what += " " + t.text;
  std::string msg = "json: cannot unmarshal " + what + " into ";
  msg += where.empty() ? std::string("value") : "field " + std::string(where);
  msg += " of type " + std::string(want);
  return Error(msg);
}

// Reads an integer lexeme as a 64-bit value of the wanted signedness; fractions and exponents fail.
template <class I>
static std::optional<I> integerLexeme(const std::string& s) {
  // from_chars for an unsigned type stops at a leading '-', and a value too large for the type
  // fails, so neither gets past the end check.
  if (s.find_first_of(".eE") != std::string::npos) return std::nullopt;
  I v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<std::int64_t> signedFrom(const Tree& t, std::int64_t lo, std::int64_t hi,
                                std::string_view where) {
  auto v = integerLexeme<std::int64_t>(t.text);
  // The range is inclusive. For example, "300" with lo -128 and hi 127 fails with a type error.
  if (!v || *v < lo || *v > hi) return fail(typeError(t, "integer", where));
  return *v;
}

Result<std::uint64_t> unsignedFrom(const Tree& t, std::uint64_t hi, std::string_view where) {
  auto v = integerLexeme<std::uint64_t>(t.text);
  if (!v || *v > hi) return fail(typeError(t, "integer", where));
  return *v;
}

Status doubleFrom(const Tree& t, double& out, std::string_view where) {
  // A number too large for a double fails here; one too small reads as 0 or a subnormal value.
  auto d = parseNumber(t.text);
  if (!d) return fail(typeError(t, "number", where));
  out = *d;
  return {};
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters are folded; bytes from 0x80 up must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace tw::json
