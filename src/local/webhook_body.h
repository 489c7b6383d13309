#pragma once
// Webhook deliveries: the body's canonical form and digest, and the token digest check.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::local {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view data);

// A delivery's body: `input` is what the run receives (empty or white space only becomes
// "null"; anything else must be exactly one JSON value and is passed on unchanged), `canonical`
// its canonical text (below). Invalid UTF-8, nesting beyond the JSON limits and an object that
// repeats a member name are refused with ErrInvalid wrapped as "%w：Webhook 请求需要有效 JSON".
struct WebhookBody {
  std::string input;
  std::string canonical;
};
Result<WebhookBody> readWebhookBody(std::string_view body);

// The canonical text of one JSON value: object members in ascending byte order of their names,
// no white space, numbers exactly as written, "<", ">", "&", U+2028 and U+2029 escaped. Bodies
// that differ only in spacing or member order give the same text. Same refusals as above.
Result<std::string> canonicalPayload(std::string_view json);

// Compares all 32 bytes without an early exit; a stored digest of another length never matches.
bool digestMatches(std::string_view stored, const Digest& given);

}  // namespace tw::local
