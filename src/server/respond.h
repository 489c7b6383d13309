#pragma once
// The JSON answer convention of the workbench routes and strict request-body decoding.
// Beast-free, so that tests and the fuzz target reach it directly.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "server/http_server.h"

namespace tw::server {

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Request-body texts.
inline constexpr std::string_view kNeedValidJson = "请求需要有效 JSON";
inline constexpr std::string_view kOnlyOneValue = "请求只能包含一个 JSON 值";

// The error body of every failed request.
struct ErrorBody {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(ErrorBody, (), (error))

// The five headers every answer carries, rejections and files included.
void setSecurityHeaders(Headers& h);

// The status an operation error answers with; the whole chain of wrapped kinds is tested.
int statusOf(const Error& err);

// Writes `status` and `jsonText` (one JSON value) followed by a line end.
void respondJson(ResponseWriter& w, int status, std::string_view jsonText);

// `respond`: the value as JSON with `status`.
template <class T>
void respond(ResponseWriter& w, int status, const T& value) {
  respondJson(w, status, json::encode(value));
}

// The error body {"error": message} with `status`.
void respondError(ResponseWriter& w, int status, std::string_view message);

// `result`: 200 and the value, or the error body with the status of the error's kind.
template <class T>
void result(ResponseWriter& w, const Result<T>& r) {
  if (!r) return respondError(w, statusOf(r.error()), r.error().message());
  respond(w, 200, *r);
}
// For operations without a value: 200 and `okJson` (for example {"ok":true}).
void result(ResponseWriter& w, const Status& st, std::string_view okJson);
// For operations without a value: 200 and the answer record `answer`.
template <json::detail::Described T>
void result(ResponseWriter& w, const Status& st, const T& answer) {
  if (!st) return respondError(w, statusOf(st.error()), st.error().message());
  respond(w, 200, answer);
}

// ---- body decoding -------------------------------------------------------------------------

enum class BodyError {
  None,
  Invalid,   // empty, syntax, wrong type, unknown key, over the limit: kNeedValidJson
  Trailing,  // something follows the first value: kOnlyOneValue
};

// The first JSON value of `text` (leading white space skipped) and what follows it. The split
// only finds where the first value would end; the value itself is checked by the parser.
// `ok` is false when no value can start (empty, white space only, a stray character).
struct FirstValue {
  std::string_view value;
  std::string_view rest;
  bool ok = false;
};
FirstValue splitFirstValue(std::string_view text);

// True when `s` is empty or JSON white space only.
bool onlyWhitespace(std::string_view s);

// Decodes exactly one JSON value of `text` into `dest`, refusing unknown keys and matching
// keys without regard to letter case (an exact match preferred).
template <class T>
BodyError decodeOne(std::string_view text, T& dest) {
  FirstValue first = splitFirstValue(text);
  if (!first.ok) return BodyError::Invalid;
  auto tree = json::parseTree(first.value);
  if (!tree) return BodyError::Invalid;
  if (!json::decodeTree(*tree, dest, json::DecodeOptions{.refuseUnknown = true}))
    return BodyError::Invalid;
  if (!onlyWhitespace(first.rest)) return BodyError::Trailing;
  return BodyError::None;
}

// Writes the 400 answer for a body error.
void respondBodyError(ResponseWriter& w, BodyError e);

// `limitedBody`: reads at most `limit` bytes of the body (reading more fails, and the
// connection is closed after the answer) and decodes exactly one JSON value into `dest`.
// Returns false after it has written the 400 answer itself.
template <class T>
bool limitedBody(ResponseWriter& w, Request& req, T& dest, std::uint64_t limit) {
  auto text = req.readBody(limit);
  BodyError e = text ? decodeOne(*text, dest) : BodyError::Invalid;
  if (e == BodyError::None) return true;
  respondBodyError(w, e);
  return false;
}

// ---- small wire helpers --------------------------------------------------------------------

// Percent-decoding of a path segment ("+" stays); nullopt on a malformed escape.
std::optional<std::string> unescapePath(std::string_view s);

// The first value of `name` in a query string ("a=1&b=2"; "+" is a space), or nullopt when the
// name does not occur. Pairs with malformed escapes are skipped.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

// A decimal integer as strconv.ParseInt reads it: optional sign, digits only, in range.
std::optional<std::int64_t> parseDecimal(std::string_view s);

// Constant-time equality: same length, then every byte compared without early exit.
bool constantTimeEqual(std::string_view a, std::string_view b);

// "attachment" with the filename parameter in the media-type form: a token as it is, a
// quoted string where needed, the RFC 2231 form (utf-8'') for non-ASCII or control bytes.
std::string attachmentDisposition(std::string_view filename);

}  // namespace tw::server
