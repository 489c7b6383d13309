// Tool argument checks against input schemas, and the small pattern matcher they use.
#include "agent/mcp/validate.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tw::agent::mcp {

namespace {

// ---- patterns: a Thompson NFA, simulated state set by state set ----

struct NfaState {
  enum Kind { Set, Split, Eps, Match } kind = Eps;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool negate = false;
  bool any = false;
  int out = -1;
  int out1 = -1;
};

struct Hole {
  int state;
  bool second;
};

struct Frag {
  int start;
  std::vector<Hole> outs;
};

char32_t decodeAt(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

class Nfa {
 public:
  static Result<std::shared_ptr<Nfa>> compile(std::string_view pattern) {
    auto n = std::make_shared<Nfa>();
    n->p_ = pattern;
    if (!n->p_.empty() && n->p_.front() == '^') {
      n->anchoredStart_ = true;
      n->pos_ = 1;
    }
    if (n->p_.size() > n->pos_ && n->p_.back() == '$' &&
        (n->p_.size() < 2 || n->p_[n->p_.size() - 2] != '\\')) {
      n->anchoredEnd_ = true;
      n->end_ = n->p_.size() - 1;
    } else {
      n->end_ = n->p_.size();
    }
    Frag f = TRY(n->alt());
    if (n->pos_ != n->end_) return fail(n->unsupportedError());
    const int match = n->add(NfaState{.kind = NfaState::Match});
    n->patch(f.outs, match);
    n->start_ = f.start;
    return n;
  }

  bool matches(std::string_view text) const {
    std::vector<int> cur, next;
    std::vector<std::size_t> mark(states_.size(), 0);
    std::size_t gen = 1;
    bool matched = false;
    add(cur, start_, mark, gen, matched);
    if (matched && !anchoredEnd_) return true;
    std::size_t i = 0;
    while (i < text.size()) {
      const char32_t c = decodeAt(text, i);
      ++gen;
      next.clear();
      matched = false;
      for (int s : cur) {
        const NfaState& st = states_[s];
        if (st.kind == NfaState::Set && accepts(st, c)) add(next, st.out, mark, gen, matched);
      }
      if (!anchoredStart_) add(next, start_, mark, gen, matched);
      if (matched && !anchoredEnd_) return true;
      cur.swap(next);
      if (cur.empty()) return false;
    }
    return matched;
  }

 private:
  static bool accepts(const NfaState& st, char32_t c) {
    if (st.any) return c != '\n' && c != '\r';
    bool in = false;
    for (auto [lo, hi] : st.ranges)
      if (c >= lo && c <= hi) in = true;
    return in != st.negate;
  }
  // Follows empty moves with an explicit stack.
  void add(std::vector<int>& set, int s, std::vector<std::size_t>& mark, std::size_t gen,
           bool& matched) const {
    std::vector<int> stack{s};
    while (!stack.empty()) {
      int x = stack.back();
      stack.pop_back();
      if (x < 0 || mark[x] == gen) continue;
      mark[x] = gen;
      const NfaState& st = states_[x];
      if (st.kind == NfaState::Split) {
        stack.push_back(st.out1);
        stack.push_back(st.out);
      } else if (st.kind == NfaState::Eps) {
        stack.push_back(st.out);
      } else {
        if (st.kind == NfaState::Match) matched = true;
        set.push_back(x);
      }
    }
  }

  Error unsupportedError() const {
    return Error("unsupported pattern " + std::string(p_));
  }
  Result<Frag> unsupported() const { return fail(unsupportedError()); }

  int add(NfaState s) {
    states_.push_back(std::move(s));
    return static_cast<int>(states_.size() - 1);
  }
  void patch(const std::vector<Hole>& holes, int to) {
    for (const Hole& h : holes) (h.second ? states_[h.state].out1 : states_[h.state].out) = to;
  }
  bool more() const { return pos_ < end_; }

  Result<Frag> alt() {
    Frag f = TRY(seq());
    while (more() && p_[pos_] == '|') {
      ++pos_;
      Frag g = TRY(seq());
      int s = add(NfaState{.kind = NfaState::Split, .out = f.start, .out1 = g.start});
      f.outs.insert(f.outs.end(), g.outs.begin(), g.outs.end());
      f.start = s;
    }
    return f;
  }

  Result<Frag> seq() {
    int e = add(NfaState{.kind = NfaState::Eps});
    Frag f{e, {Hole{e, false}}};
    while (more() && p_[pos_] != '|' && p_[pos_] != ')') {
      Frag item = TRY(quantified());
      patch(f.outs, item.start);
      f.outs = std::move(item.outs);
    }
    return f;
  }

  // An atom with its quantifier; repeated atoms are compiled again from their text.
  Result<Frag> quantified() {
    const std::size_t atomStart = pos_;
    Frag first = TRY(atom());
    const std::size_t atomEnd = pos_;
    if (!more()) return first;
    std::size_t lo = 1, hi = 1;
    bool unbounded = false;
    const char q = p_[pos_];
    if (q == '?') {
      lo = 0, ++pos_;
    } else if (q == '*') {
      lo = 0, unbounded = true, ++pos_;
    } else if (q == '+') {
      unbounded = true, ++pos_;
    } else if (q == '{') {
      std::size_t close = p_.find('}', pos_);
      if (close == std::string_view::npos || close >= end_) return unsupported();
      std::string_view body = p_.substr(pos_ + 1, close - pos_ - 1);
      auto number = [&](std::string_view t, std::size_t& out) {
        if (t.empty() || t.size() > 4) return false;
        out = 0;
        for (char c : t) {
          if (c < '0' || c > '9') return false;
          out = out * 10 + static_cast<std::size_t>(c - '0');
        }
        return true;
      };
      std::size_t comma = body.find(',');
      if (comma == std::string_view::npos) {
        if (!number(body, lo)) return unsupported();
        hi = lo;
      } else {
        if (!number(body.substr(0, comma), lo)) return unsupported();
        if (comma + 1 == body.size()) {
          unbounded = true;
        } else if (!number(body.substr(comma + 1), hi) || hi < lo) {
          return unsupported();
        }
      }
      pos_ = close + 1;
    } else {
      return first;
    }
    const std::size_t after = pos_;
    auto copy = [&]() -> Result<Frag> {
      pos_ = atomStart;
      Frag c = TRY(atom());
      pos_ = atomEnd;
      return c;
    };
    int e = add(NfaState{.kind = NfaState::Eps});
    Frag out{e, {Hole{e, false}}};
    auto append = [&](Frag g) {
      patch(out.outs, g.start);
      out.outs = std::move(g.outs);
    };
    bool usedFirst = false;
    auto next = [&]() -> Result<Frag> {
      if (!usedFirst) {
        usedFirst = true;
        return first;
      }
      return copy();
    };
    for (std::size_t k = 0; k < lo; ++k) append(TRY(next()));
    if (unbounded) {
      Frag body = TRY(next());
      int s = add(NfaState{.kind = NfaState::Split, .out = body.start});
      patch(body.outs, s);
      patch(out.outs, s);
      out.outs = {Hole{s, true}};
    } else {
      std::vector<Hole> skips;
      for (std::size_t k = lo; k < hi; ++k) {
        Frag body = TRY(next());
        int s = add(NfaState{.kind = NfaState::Split, .out = body.start});
        patch(out.outs, s);
        skips.push_back(Hole{s, true});
        out.outs = std::move(body.outs);
      }
      out.outs.insert(out.outs.end(), skips.begin(), skips.end());
    }
    pos_ = after;
    return out;
  }

  Result<char32_t> escaped(NfaState* cls) {
    if (!more()) return fail(unsupportedError());
    const char c = p_[pos_++];
    if (cls) {
      auto addRange = [&](char32_t a, char32_t b) { cls->ranges.emplace_back(a, b); };
      switch (c) {
        case 'd': addRange('0', '9'); return char32_t(-1);
        case 'w':
          addRange('0', '9'), addRange('A', 'Z'), addRange('a', 'z'), addRange('_', '_');
          return char32_t(-1);
        case 's':
          addRange(' ', ' '), addRange('\t', '\r');
          return char32_t(-1);
        default:
          break;
      }
    }
    if (c == 'n') return char32_t('\n');
    if (c == 't') return char32_t('\t');
    if (std::isalnum(static_cast<unsigned char>(c))) return fail(unsupportedError());
    return char32_t(static_cast<unsigned char>(c));
  }

  Result<Frag> atom() {
    if (!more()) return unsupported();
    const char c = p_[pos_];
    if (c == '(') {
      ++pos_;
      if (more() && p_[pos_] == '?') {
        if (pos_ + 1 < end_ && p_[pos_ + 1] == ':') pos_ += 2;
        else return unsupported();
      }
      Frag f = TRY(alt());
      if (!more() || p_[pos_] != ')') return unsupported();
      ++pos_;
      return f;
    }
    NfaState st{.kind = NfaState::Set};
    if (c == '.') {
      ++pos_;
      st.any = true;
    } else if (c == '[') {
      ++pos_;
      if (more() && p_[pos_] == '^') st.negate = true, ++pos_;
      bool firstChar = true;
      while (more() && (p_[pos_] != ']' || firstChar)) {
        firstChar = false;
        char32_t a;
        if (p_[pos_] == '\\') {
          ++pos_;
          a = TRY(escaped(&st));
          if (a == char32_t(-1)) continue;
        } else {
          a = decodeAt(p_, pos_);
        }
        if (pos_ + 1 < end_ && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
          ++pos_;
          char32_t b;
          if (p_[pos_] == '\\') {
            ++pos_;
            b = TRY(escaped(nullptr));
          } else {
            b = decodeAt(p_, pos_);
          }
          if (b < a) return unsupported();
          st.ranges.emplace_back(a, b);
        } else {
          st.ranges.emplace_back(a, a);
        }
      }
      if (!more()) return unsupported();
      ++pos_;
    } else if (c == '\\') {
      ++pos_;
      char32_t a = TRY(escaped(&st));
      if (a != char32_t(-1)) st.ranges.emplace_back(a, a);
    } else if (c == '^' || c == '$' || c == '*' || c == '+' || c == '?' || c == '{' ||
               c == ')' || c == ']' || c == '}') {
      return unsupported();
    } else {
      char32_t a = decodeAt(p_, pos_);
      st.ranges.emplace_back(a, a);
    }
    int s = add(std::move(st));
    return Frag{s, {Hole{s, false}}};
  }

  std::string_view p_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool anchoredStart_ = false;
  bool anchoredEnd_ = false;
  int start_ = -1;
  std::vector<NfaState> states_;
};

// Compiled once per pattern: the schemas are fixed, so the cache stays small.
Result<std::shared_ptr<Nfa>> compiled(std::string_view pattern) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Nfa>, std::less<>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(pattern); it != cache.end()) return it->second;
  }
  // The NFA keeps a view of its pattern: compile from the cached key's storage.
  std::lock_guard lock(mu);
  auto [it, inserted] = cache.emplace(std::string(pattern), nullptr);
  if (!inserted && it->second) return it->second;
  auto n = Nfa::compile(it->first);
  if (!n) {
    cache.erase(it);
    return fail(n.error());
  }
  it->second = *n;
  return *n;
}

// ---- values ----

using Kind = json::Tree::Kind;

std::optional<double> numberOf(const json::Tree& t) {
  if (t.kind != Kind::Number) return std::nullopt;
  return json::parseNumber(t.text);
}

bool isInteger(const json::Tree& t) {
  auto d = numberOf(t);
  return d && std::isfinite(*d) && std::floor(*d) == *d;
}

bool sameValue(const json::Tree& a, const json::Tree& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.boolean == b.boolean;
    case Kind::Number:
      return numberOf(a) == numberOf(b);
    case Kind::String:
      return a.text == b.text && a.raw == b.raw;
    case Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!sameValue(a.items[i], b.items[i])) return false;
      return true;
    case Kind::Object: {
      if (a.members.size() != b.members.size()) return false;
      for (const auto& [k, v] : a.members) {
        const json::Tree* o = b.find(k);
        if (!o || !sameValue(v, *o)) return false;
      }
      return true;
    }
  }
  return false;
}

std::string kindName(const json::Tree& t) {
  switch (t.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return isInteger(t) ? "integer" : "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

bool hasType(const json::Tree& v, std::string_view type) {
  if (type == "integer") return isInteger(v);
  if (type == "number") return v.kind == Kind::Number;
  if (type == "string") return v.kind == Kind::String;
  if (type == "boolean") return v.kind == Kind::Bool;
  if (type == "object") return v.kind == Kind::Object;
  if (type == "array") return v.kind == Kind::Array;
  if (type == "null") return v.kind == Kind::Null;
  return false;
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    decodeAt(s, i);
    ++n;
  }
  return n;
}

// A JSON pointer segment: "~" and "/" escaped.
std::string segment(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::string fault(const std::string& path, const std::string& what) {
  return (path.empty() ? std::string("/") : path) + ": " + what;
}

std::string numberText(const json::Tree& t) {
  return t.kind == Kind::Number ? t.text : json::write(t);
}

Status check(const json::Tree& schema, const json::Tree& v, const std::string& path) {
  if (schema.kind != Kind::Object) return ok();  // true / {} accept anything

  if (const json::Tree* type = schema.find("type")) {
    bool fits = false;
    std::string want;
    if (type->kind == Kind::String) {
      fits = hasType(v, type->text);
      want = type->text;
    } else if (type->kind == Kind::Array) {
      for (const auto& t : type->items) {
        if (t.kind == Kind::String && hasType(v, t.text)) fits = true;
        if (!want.empty()) want += " or ";
        want += t.text;
      }
    }
    if (!fits) return fail(fault(path, "expected " + want + ", got " + kindName(v)));
  }

  if (const json::Tree* values = schema.find("enum"); values && values->kind == Kind::Array) {
    bool found = false;
    for (const auto& e : values->items)
      if (sameValue(e, v)) found = true;
    if (!found) {
      std::string list;
      for (const auto& e : values->items) list += (list.empty() ? "" : ", ") + json::write(e);
      return fail(fault(path, "must be one of " + list));
    }
  }

  if (v.kind == Kind::String) {
    const std::size_t n = codePoints(v.text);
    if (const json::Tree* m = schema.find("minLength"); m && numberOf(*m) && n < *numberOf(*m))
      return fail(fault(path, "must have at least " + numberText(*m) + " characters"));
    if (const json::Tree* m = schema.find("maxLength"); m && numberOf(*m) && n > *numberOf(*m))
      return fail(fault(path, "must have at most " + numberText(*m) + " characters"));
    if (const json::Tree* p = schema.find("pattern"); p && p->kind == Kind::String) {
      auto nfa = TRY(compiled(p->text));
      if (!nfa->matches(v.text)) return fail(fault(path, "must match the pattern " + p->text));
    }
  }

  if (v.kind == Kind::Number) {
    const double d = *numberOf(v);
    if (const json::Tree* m = schema.find("minimum"); m && numberOf(*m) && d < *numberOf(*m))
      return fail(fault(path, "must be at least " + numberText(*m)));
    if (const json::Tree* m = schema.find("maximum"); m && numberOf(*m) && d > *numberOf(*m))
      return fail(fault(path, "must be at most " + numberText(*m)));
  }

  if (v.kind == Kind::Array) {
    const double n = static_cast<double>(v.items.size());
    if (const json::Tree* m = schema.find("minItems"); m && numberOf(*m) && n < *numberOf(*m))
      return fail(fault(path, "must have at least " + numberText(*m) + " items"));
    if (const json::Tree* m = schema.find("maxItems"); m && numberOf(*m) && n > *numberOf(*m))
      return fail(fault(path, "must have at most " + numberText(*m) + " items"));
    if (const json::Tree* items = schema.find("items")) {
      for (std::size_t i = 0; i < v.items.size(); ++i)
        TRY_STATUS(check(*items, v.items[i], path + "/" + std::to_string(i)));
    }
    if (const json::Tree* u = schema.find("uniqueItems"); u && u->kind == Kind::Bool && u->boolean) {
      for (std::size_t i = 0; i < v.items.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (sameValue(v.items[i], v.items[j]))
            return fail(fault(path + "/" + std::to_string(i),
                              "repeats item " + std::to_string(j) + "; items must be unique"));
    }
  }

  if (v.kind == Kind::Object) {
    const json::Tree* props = schema.find("properties");
    if (const json::Tree* req = schema.find("required"); req && req->kind == Kind::Array) {
      for (const auto& r : req->items)
        if (r.kind == Kind::String && !v.find(r.text))
          return fail(fault(path, "missing required property \"" + r.text + "\""));
    }
    const json::Tree* extra = schema.find("additionalProperties");
    for (const auto& [key, member] : v.members) {
      const json::Tree* sub =
          props && props->kind == Kind::Object ? props->find(key) : nullptr;
      const std::string at = path + "/" + segment(key);
      if (sub) {
        TRY_STATUS(check(*sub, member, at));
      } else if (extra) {
        if (extra->kind == Kind::Bool && !extra->boolean)
          return fail(fault(at, "property is not allowed"));
        TRY_STATUS(check(*extra, member, at));
      }
    }
  }
  return ok();
}

}  // namespace

Status validateValue(const json::Tree& schema, const json::Tree& value) {
  return check(schema, value, "");
}

Result<bool> matchPattern(std::string_view pattern, std::string_view text) {
  auto nfa = TRY(compiled(pattern));
  return nfa->matches(text);
}

}  // namespace tw::agent::mcp
