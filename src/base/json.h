#pragma once
// The one JSON codec of the program. The wire form is part of the contract:
// - output is compact, record members in declared order, maps in ascending key order;
// - "<", ">", "&" (and U+2028/U+2029) inside strings are written as \u escapes;
// - numbers print in the shortest form that reads back to the same value;
// - records are read with member names matched exactly, else without regard to letter case,
//   and unknown members may be refused;
// - RawJson keeps number lexemes as written (1.50 stays 1.50).
//
// Records are described with BOOST_DESCRIBE_STRUCT. A C++ member's JSON name is its own name with
// a trailing underscore dropped (default_ -> "default"). Members listed with TW_JSON_OMITEMPTY are
// left out when empty (false, 0, "", empty list or map, absent optional, empty RawJson).
// Members listed with TW_JSON_INLINE must be described records themselves; their members are
// written in place of the member, at its position, and read back from the same level (an
// embedded record flattened into its container). Names must not repeat across the levels.
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/preprocessor/punctuation/comma_if.hpp>
#include <boost/preprocessor/seq/for_each_i.hpp>
#include <boost/preprocessor/stringize.hpp>
#include <boost/preprocessor/variadic/to_seq.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tw::json {

// A parsed document that keeps number lexemes and member order (duplicates included).
struct Tree {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // number lexeme, or string contents (a lone surrogate read as U+FFFD)
  std::string raw;   // a string's token as written, kept only when `text` could not say it
  std::vector<Tree> items;
  std::vector<std::pair<std::string, Tree>> members;

  const Tree* find(std::string_view key) const;  // last exact match

  // Declared here and defaulted below: clang with libstdc++ cannot decide the implicit ones
  // while the member pair type is still incomplete.
  Tree();
  Tree(const Tree&);
  Tree(Tree&&) noexcept;
  Tree& operator=(const Tree&);
  Tree& operator=(Tree&&) noexcept;
  ~Tree();
};
inline Tree::Tree() = default;
inline Tree::Tree(const Tree&) = default;
inline Tree::Tree(Tree&&) noexcept = default;
inline Tree& Tree::operator=(const Tree&) = default;
inline Tree& Tree::operator=(Tree&&) noexcept = default;
inline Tree::~Tree() = default;

// How deep a value that a step takes or gives, or a request carries, may nest.
inline constexpr std::size_t kMaxValueDepth = 1000;
// How deep any document the program reads may nest: such a value plus the records that carry it
// (a run holds its steps' outputs). Code walking a parsed tree may recurse this deep.
inline constexpr std::size_t kMaxJsonDepth = kMaxValueDepth + 64;

// Parses exactly one JSON value (surrounding whitespace allowed), at most kMaxJsonDepth levels
// deep. The grammar is JSON's: escapes of lone surrogates and numbers of any size are accepted;
// raw bytes must be UTF-8. Every reader and checker of the program uses this one grammar.
Result<Tree> parseTree(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);
// Checks without building a tree.
Status valid(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);
Result<boost::json::value> parse(std::string_view text);
boost::json::value toValue(const Tree& t);

// True when an object anywhere in the document repeats a member name.
bool hasDuplicateKeys(const Tree& t);

// Writers.
void quoteTo(std::string& out, std::string_view s);
std::string quote(std::string_view s);
void numberTo(std::string& out, double d);
std::string write(const boost::json::value& v);
void writeTo(std::string& out, const boost::json::value& v);
void writeTo(std::string& out, const Tree& t);
std::string write(const Tree& t);

// One JSON value as compact text, number lexemes kept. Empty text means "no value".
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  bool isNull() const { return text.empty() || text == "null"; }
  bool operator==(const RawJson&) const = default;
  // Validates and compacts `text`.
  static Result<RawJson> from(std::string_view text);
  static RawJson of(const boost::json::value& v) { return RawJson{write(v)}; }
  static RawJson of(const Tree& t) { return RawJson{write(t)}; }
  Result<Tree> tree() const { return parseTree(isNull() ? std::string_view("null") : text); }
  Result<boost::json::value> value() const { return parse(isNull() ? "null" : text); }
};

// A list that remembers whether it was given: a missing member or null leave it absent, [] makes
// it present and empty. Under omit-when-empty it is left out both when absent and when empty,
// like any list.
template <class T>
struct OptionalList : std::optional<std::vector<T>> {
  using std::optional<std::vector<T>>::optional;
  using std::optional<std::vector<T>>::operator=;
};

// A read-only record held by several values at once (a cache's entry): written as the record,
// or as an empty record when inlined without one. Empty counts as empty under omit-when-empty.
template <class T>
struct Shared {
  using element = T;
  std::shared_ptr<const T> ptr;
  const T& operator*() const { return *ptr; }
  const T* operator->() const { return ptr.get(); }
  explicit operator bool() const { return ptr != nullptr; }
};

// Reads a JSON number lexeme as a 64-bit float: overflow fails, underflow gives the nearest
// representable value (0 or a subnormal) as the reference decoder does.
std::optional<double> parseNumber(std::string_view lexeme);

struct DecodeOptions {
  bool refuseUnknown = false;
};

// ---- record codec ------------------------------------------------------------------------

namespace detail {

constexpr std::string_view jsonName(std::string_view member) {
  if (!member.empty() && member.back() == '_') member.remove_suffix(1);
  return member;
}

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class T, class C, class A>
struct isMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isOptional<OptionalList<T>> : std::true_type {};
template <class T>
struct isShared : std::false_type {};
template <class T>
struct isShared<Shared<T>> : std::true_type {};
template <class T>
struct isOptionalList : std::false_type {};
template <class T>
struct isOptionalList<OptionalList<T>> : std::true_type {};

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

template <class T>
constexpr bool omitted(std::string_view member) {
  if constexpr (requires { twJsonOmitEmpty(static_cast<const T*>(nullptr)); }) {
    for (auto n : twJsonOmitEmpty(static_cast<const T*>(nullptr)))
      if (n == member) return true;
  }
  return false;
}

template <class T>
constexpr bool inlined(std::string_view member) {
  if constexpr (requires { twJsonInline(static_cast<const T*>(nullptr)); }) {
    for (auto n : twJsonInline(static_cast<const T*>(nullptr)))
      if (n == member) return true;
  }
  return false;
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || isVector<T>::value || isMap<T>::value ||
                       std::is_same_v<T, RawJson>) {
    return v.empty();
  } else if constexpr (isOptionalList<T>::value) {
    return !v.has_value() || v->empty();
  } else if constexpr (isShared<T>::value) {
    return !v;
  } else if constexpr (isOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else {
    return false;
  }
}

template <class T>
void encodeTo(std::string& out, const T& v);

// Writes the members of `v` without braces; `first` tells whether a comma is due.
template <Described T>
void encodeMembers(std::string& out, const T& v, bool& first) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto D) {
    constexpr std::string_view name = jsonName(D.name);
    const auto& field = v.*D.pointer;
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (inlined<T>(D.name) && isShared<F>::value) {
      static const typename F::element none{};
      encodeMembers(out, field ? *field : none, first);
    } else if constexpr (inlined<T>(D.name)) {
      static_assert(Described<F>, "an inlined member must be a described record");
      encodeMembers(out, field, first);
    } else {
      if (omitted<T>(D.name) && isEmpty(field)) return;
      if (!first) out += ',';
      first = false;
      quoteTo(out, name);
      out += ':';
      encodeTo(out, field);
    }
  });
}

template <Described T>
void encodeRecord(std::string& out, const T& v) {
  out += '{';
  bool first = true;
  encodeMembers(out, v, first);
  out += '}';
}

template <class T>
void encodeTo(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    numberTo(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    quoteTo(out, v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out += v.empty() ? std::string_view("null") : std::string_view(v.text);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    writeTo(out, v);
  } else if constexpr (std::is_same_v<T, Tree>) {
    writeTo(out, v);
  } else if constexpr (isOptional<T>::value || isShared<T>::value) {
    if (v)
      encodeTo(out, *v);
    else
      out += "null";
  } else if constexpr (isVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      encodeTo(out, v[i]);
    }
    out += ']';
  } else if constexpr (isMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v) {  // std::map iterates in ascending byte order
      if (!first) out += ',';
      first = false;
      quoteTo(out, k);
      out += ':';
      encodeTo(out, item);
    }
    out += '}';
  } else if constexpr (Described<T>) {
    encodeRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

const char* kindName(Tree::Kind k);
Error typeError(const Tree& t, std::string_view want, std::string_view where);
Result<std::int64_t> signedFrom(const Tree& t, std::int64_t lo, std::int64_t hi,
                                std::string_view where);
Result<std::uint64_t> unsignedFrom(const Tree& t, std::uint64_t hi, std::string_view where);
Status doubleFrom(const Tree& t, double& out, std::string_view where);
bool equalFold(std::string_view a, std::string_view b);

template <class T>
Status decodeFrom(const Tree& t, T& out, const DecodeOptions& opt, std::string_view where);

// Finds the member for `key` in `out` or in its inlined records and decodes `value` into it.
// `exact` selects the pass: exact names first (at every level), then case-insensitive.
template <Described T>
bool decodeMember(const Tree& value, std::string_view key, bool exact, T& out,
                  const DecodeOptions& opt, Status& st) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  bool found = false;
  boost::mp11::mp_for_each<Members>([&](auto D) {
    if (found) return;
    constexpr std::string_view name = jsonName(D.name);
    auto& field = out.*D.pointer;
    if constexpr (inlined<T>(D.name)) {
      found = decodeMember(value, key, exact, field, opt, st);
    } else if (exact ? name == key : equalFold(name, key)) {
      found = true;
      st = decodeFrom(value, field, opt, name);
    }
  });
  return found;
}

template <Described T>
Status decodeRecord(const Tree& t, T& out, const DecodeOptions& opt, std::string_view) {
  for (const auto& [key, value] : t.members) {
    Status st;
    if (!decodeMember(value, key, true, out, opt, st) &&
        !decodeMember(value, key, false, out, opt, st)) {
      if (opt.refuseUnknown) return fail("json: unknown field " + quote(key));
      continue;
    }
    if (!st) return st;
  }
  return {};
}

template <class T>
Status decodeFrom(const Tree& t, T& out, const DecodeOptions& opt, std::string_view where) {
  using K = Tree::Kind;
  if constexpr (std::is_same_v<T, RawJson>) {
    out = RawJson::of(t);
    return {};
  } else if constexpr (std::is_same_v<T, Tree>) {
    out = t;
    return {};
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = toValue(t);
    return {};
  } else if constexpr (isOptional<T>::value) {
    if (t.kind == K::Null) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (out) inner = *out;
    TRY_STATUS(decodeFrom(t, inner, opt, where));
    out = std::move(inner);
    return {};
  } else {
    // Like the reference decoder, null leaves a plain value unchanged.
    if (t.kind == K::Null) return {};
    if constexpr (std::is_same_v<T, bool>) {
      if (t.kind != K::Bool) return fail(typeError(t, "bool", where));
      out = t.boolean;
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      if (t.kind != K::Number) return fail(typeError(t, "integer", where));
      if constexpr (std::is_signed_v<T>) {
        out = static_cast<T>(TRY(
            signedFrom(t, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), where)));
      } else {
        out = static_cast<T>(TRY(unsignedFrom(t, std::numeric_limits<T>::max(), where)));
      }
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      if (t.kind != K::Number) return fail(typeError(t, "number", where));
      double d = 0;
      TRY_STATUS(doubleFrom(t, d, where));
      out = static_cast<T>(d);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (t.kind != K::String) return fail(typeError(t, "string", where));
      out = t.text;
      return {};
    } else if constexpr (isVector<T>::value) {
      if (t.kind != K::Array) return fail(typeError(t, "array", where));
      out.clear();
      out.resize(t.items.size());
      for (std::size_t i = 0; i < t.items.size(); ++i)
        TRY_STATUS(decodeFrom(t.items[i], out[i], opt, where));
      return {};
    } else if constexpr (isMap<T>::value) {
      if (t.kind != K::Object) return fail(typeError(t, "object", where));
      for (const auto& [k, v] : t.members) {
        typename T::mapped_type item{};
        TRY_STATUS(decodeFrom(v, item, opt, where));
        out[k] = std::move(item);
      }
      return {};
    } else if constexpr (Described<T>) {
      if (t.kind != K::Object) return fail(typeError(t, "object", where));
      return decodeRecord(t, out, opt, where);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

}  // namespace detail

template <class T>
std::string encode(const T& v) {
  std::string out;
  detail::encodeTo(out, v);
  return out;
}

template <class T>
Status decodeTree(const Tree& t, T& out, DecodeOptions opt = {}) {
  return detail::decodeFrom(t, out, opt, "");
}

template <class T>
Status decode(std::string_view text, T& out, DecodeOptions opt = {}) {
  auto tree = TRY(parseTree(text));
  return decodeTree(tree, out, opt);
}

}  // namespace tw::json

// Lists members left out of the JSON form when empty. Use at namespace scope next to the record.
#define TW_JSON_OMITEMPTY(Type, ...)                                                              \
  constexpr auto twJsonOmitEmpty(const Type*) {                                                   \
    return std::to_array<std::string_view>(                                                       \
        {BOOST_PP_SEQ_FOR_EACH_I(TW_JSON_OMIT_NAME_, _, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))}); \
  }
// Lists members (described records) whose members are written in place of the member.
#define TW_JSON_INLINE(Type, ...)                                                                 \
  constexpr auto twJsonInline(const Type*) {                                                      \
    return std::to_array<std::string_view>(                                                       \
        {BOOST_PP_SEQ_FOR_EACH_I(TW_JSON_OMIT_NAME_, _, BOOST_PP_VARIADIC_TO_SEQ(__VA_ARGS__))}); \
  }
#define TW_JSON_OMIT_NAME_(r, data, i, elem) BOOST_PP_COMMA_IF(i) BOOST_PP_STRINGIZE(elem)
