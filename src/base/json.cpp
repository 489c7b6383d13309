#include "base/json.h"

#include <boost/json/basic_parser_impl.hpp>

#include <locale.h>
#include <stdlib.h>
#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace tw::json {

namespace {

constexpr std::size_t kMaxDepth = 10000;

// Builds a Tree from parser events, keeping number lexemes.
struct TreeHandler {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Tree root;
  std::vector<Tree*> stack;
  std::string key;
  std::string partial;
  bool haveRoot = false;

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;

  Tree* place() {
    if (stack.empty()) {
      haveRoot = true;
      return &root;
    }
    Tree* top = stack.back();
    if (top->kind == Tree::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    top->members.emplace_back(std::move(key), Tree{});
    key.clear();
    return &top->members.back().second;
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    Tree* t = place();
    t->kind = Tree::Kind::Array;
    stack.push_back(t);
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    stack.pop_back();
    return true;
  }
  bool on_object_begin(ec_t&) {
    Tree* t = place();
    t->kind = Tree::Kind::Object;
    stack.push_back(t);
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    stack.pop_back();
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    partial.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    partial.append(s.data(), s.size());
    Tree* t = place();
    t->kind = Tree::Kind::String;
    t->text = std::move(partial);
    partial.clear();
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    partial.append(s.data(), s.size());
    return true;
  }
  bool number(sv s) {
    partial.append(s.data(), s.size());
    Tree* t = place();
    t->kind = Tree::Kind::Number;
    t->text = std::move(partial);
    partial.clear();
    return true;
  }
  bool on_int64(std::int64_t, sv s, ec_t&) { return number(s); }
  bool on_uint64(std::uint64_t, sv s, ec_t&) { return number(s); }
  bool on_double(double, sv s, ec_t&) { return number(s); }
  bool on_bool(bool b, ec_t&) {
    Tree* t = place();
    t->kind = Tree::Kind::Bool;
    t->boolean = b;
    return true;
  }
  bool on_null(ec_t&) {
    place()->kind = Tree::Kind::Null;
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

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

}  // namespace

const Tree* Tree::find(std::string_view k) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == k) return &it->second;
  return nullptr;
}

Result<Tree> parseTree(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<TreeHandler> p(opt);
  boost::json::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) return fail("invalid JSON: " + ec.message());
  return std::move(p.handler().root);
}

boost::json::value toValue(const Tree& t) {
  switch (t.kind) {
    case Tree::Kind::Null:
      return nullptr;
    case Tree::Kind::Bool:
      return t.boolean;
    case Tree::Kind::Number: {
      const char* b = t.text.data();
      const char* e = b + t.text.size();
      if (t.text.find_first_of(".eE") == std::string::npos) {
        std::int64_t i = 0;
        if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return i;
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
        if (c < 0x20)
          hex4(out, c);
        else
          out += static_cast<char>(c);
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
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // e-07 -> e-7, as the reference encoder writes it.
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

void writeTo(std::string& out, const boost::json::value& v) {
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
    case Tree::Kind::Number:
      out += t.text;
      break;
    case Tree::Kind::String:
      quoteTo(out, t.text);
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
  if (r.ec != std::errc::result_out_of_range || r.ptr != lexeme.data() + lexeme.size())
    return std::nullopt;
  // Out of range: strtod in the C locale tells overflow (infinite) from underflow (0 or subnormal).
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string copy(lexeme);
  char* end = nullptr;
  d = strtod_l(copy.c_str(), &end, cLocale);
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
  if (s.find_first_of(".eE") != std::string::npos) return std::nullopt;
  I v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<std::int64_t> signedFrom(const Tree& t, std::int64_t lo, std::int64_t hi,
                                std::string_view where) {
  auto v = integerLexeme<std::int64_t>(t.text);
  if (!v || *v < lo || *v > hi) return fail(typeError(t, "integer", where));
  return *v;
}

Result<std::uint64_t> unsignedFrom(const Tree& t, std::uint64_t hi, std::string_view where) {
  auto v = integerLexeme<std::uint64_t>(t.text);
  if (!v || *v > hi) return fail(typeError(t, "integer", where));
  return *v;
}

Status doubleFrom(const Tree& t, double& out, std::string_view where) {
  auto d = parseNumber(t.text);
  if (!d) return fail(typeError(t, "number", where));
  out = *d;
  return {};
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace tw::json
