#include "engine/code/wire.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cctype>
#include <cstdio>
#include <vector>

#include "base/json.h"

namespace tw::engine::wire {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

Error syntaxError(std::string_view text, size_t pos) {
  if (pos >= text.size()) return Error("unexpected end of JSON input");
  char buf[96];
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c >= 0x20 && c < 0x7F)
    std::snprintf(buf, sizeof buf, "invalid character '%c' at offset %zu", c, pos);
  else
    std::snprintf(buf, sizeof buf, "invalid byte 0x%02x at offset %zu", c, pos);
  return Error(buf);
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// Returns the end of the string token starting at s[i] == '"'.
Result<size_t> scanString(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return fail(syntaxError(s, i));
    if (c == '\\') {
      if (i + 1 >= s.size()) return fail(syntaxError(s, s.size()));
      char e = s[i + 1];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (i + 2 + size_t(k) >= s.size()) return fail(syntaxError(s, s.size()));
          if (!std::isxdigit(static_cast<unsigned char>(s[i + 2 + size_t(k)])))
            return fail(syntaxError(s, i + 2 + size_t(k)));
        }
        i += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
        return fail(syntaxError(s, i + 1));
      i += 2;
      continue;
    }
    ++i;
  }
  return fail(syntaxError(s, s.size()));
}

Result<size_t> scanNumber(std::string_view s, size_t i) {
  auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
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

// One value starting at s[i] (no leading space); returns its end. Iterative, so deep nesting
// costs heap, not stack.
Result<size_t> scanValue(std::string_view s, size_t i) {
  std::vector<char> stack;  // '[' or '{'
  enum { Value, AfterValue } state = Value;
  for (;;) {
    i = skipSpace(s, i);
    if (state == Value) {
      if (i >= s.size()) return fail(syntaxError(s, i));
      char c = s[i];
      if (c == '{' || c == '[') {
        stack.push_back(c);
        i = skipSpace(s, i + 1);
        if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
          stack.pop_back();
          ++i;
          state = AfterValue;
        } else if (c == '{') {
          if (i >= s.size() || s[i] != '"') return fail(syntaxError(s, i));
          i = TRY(scanString(s, i));
          i = skipSpace(s, i);
          if (i >= s.size() || s[i] != ':') return fail(syntaxError(s, i));
          ++i;
        }
        continue;
      }
      if (c == '"') {
        i = TRY(scanString(s, i));
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        i = TRY(scanNumber(s, i));
      } else {
        bool matched = false;
        for (std::string_view lit : {"true", "false", "null"}) {
          if (s.substr(i, lit.size()) == lit) {
            i += lit.size();
            matched = true;
            break;
          }
        }
        if (!matched) return fail(syntaxError(s, i));
      }
      state = AfterValue;
      continue;
    }
    if (stack.empty()) return i;
    if (i >= s.size()) return fail(syntaxError(s, i));
    char top = stack.back();
    if (s[i] == ',') {
      i = skipSpace(s, i + 1);
      if (top == '{') {
        if (i >= s.size() || s[i] != '"') return fail(syntaxError(s, i));
        i = TRY(scanString(s, i));
        i = skipSpace(s, i);
        if (i >= s.size() || s[i] != ':') return fail(syntaxError(s, i));
        ++i;
      }
      state = Value;
      continue;
    }
    if (s[i] == (top == '{' ? '}' : ']')) {
      stack.pop_back();
      ++i;
      continue;
    }
    return fail(syntaxError(s, i));
  }
}

struct Member {
  std::string key;
  std::string_view raw;
};

// The members of a top-level object, or none for a top-level null.
Result<std::vector<Member>> objectMembers(std::string_view s, const char* what) {
  // The program's one grammar and depth limit first; the scan below only splits what it passed.
  TRY_STATUS(json::valid(s));
  size_t start = skipSpace(s, 0);
  std::vector<Member> members;
  if (s.substr(start, 4) == "null") return members;
  if (s[start] != '{') return fail(std::string(what) + " must be a JSON object");
  size_t i = skipSpace(s, start + 1);
  while (i < s.size() && s[i] == '"') {
    size_t keyEnd = TRY(scanString(s, i));
    auto key = json::parseTree(s.substr(i, keyEnd - i));
    if (!key || key->kind != json::Tree::Kind::String) return fail(syntaxError(s, i));
    i = skipSpace(s, keyEnd) + 1;  // past ':'
    i = skipSpace(s, i);
    size_t valueEnd = TRY(scanValue(s, i));
    members.push_back({std::move(key->text), s.substr(i, valueEnd - i)});
    i = skipSpace(s, valueEnd);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return members;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Exact name first, else a name that differs only in letter case; the last such member wins.
const Member* find(const std::vector<Member>& members, std::string_view name) {
  const Member* folded = nullptr;
  const Member* exact = nullptr;
  for (auto& m : members) {
    if (m.key == name)
      exact = &m;
    else if (sameName(m.key, name))
      folded = &m;
  }
  return exact ? exact : folded;
}

Result<std::string> stringMember(const Member* m, const char* name) {
  if (!m || m->raw == "null") return std::string();
  if (m->raw.empty() || m->raw.front() != '"')
    return fail(std::string("member ") + name + " must be a string");
  // A lone surrogate in the text reads as U+FFFD.
  auto v = json::parseTree(m->raw);
  if (!v || v->kind != json::Tree::Kind::String)
    return fail(std::string("member ") + name + " is not a valid string");
  return std::move(v->text);
}

std::string quote(std::string_view s) {
  return boost::json::serialize(boost::json::string(s));
}

}  // namespace

Status validJson(std::string_view text) {
  return json::valid(text, json::kMaxValueDepth);
}

std::string compactJson(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (!isSpace(c)) {
      if (c == '"') inString = true;
      out += c;
    }
  }
  return out;
}

std::string escapeHtml(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string encodeRequest(std::string_view source, std::string_view input,
                          std::string_view compiled) {
  std::string raw = compactJson(input);
  if (raw.empty()) raw = "null";
  std::string out = "{\"source\":" + quote(source) + ",\"input\":" + raw;
  if (!compiled.empty()) out += ",\"compiled\":" + quote(compiled);
  return out + "}";
}

Result<CodeRequest> decodeRequest(std::string_view text) {
  auto members = TRY(objectMembers(text, "code request"));
  CodeRequest r;
  r.source = TRY(stringMember(find(members, "source"), "source"));
  const Member* input = find(members, "input");
  r.input = input ? std::string(input->raw) : "null";
  r.compiled = TRY(stringMember(find(members, "compiled"), "compiled"));
  return r;
}

std::string encodeResult(const CodeResult& result) {
  std::string out = "{";
  if (!result.output.empty()) out += "\"output\":" + result.output;
  if (!result.error.empty()) {
    if (out.size() > 1) out += ",";
    out += "\"error\":" + quote(result.error);
  }
  out += "}";
  return escapeHtml(out);
}

Result<CodeResult> decodeResult(std::string_view text) {
  auto members = TRY(objectMembers(text, "code result"));
  CodeResult r;
  if (const Member* out = find(members, "output")) r.output = std::string(out->raw);
  r.error = TRY(stringMember(find(members, "error"), "error"));
  return r;
}

}  // namespace tw::engine::wire
