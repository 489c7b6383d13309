#pragma once
// The one hand-written reader of internet mail addresses (RFC 5322 addr-spec).
#include <string_view>

namespace tw::engine {

// True when the text is exactly one bare address, local-part "@" domain, with nothing around it:
// the local part a dot-atom (no quoting), the domain a dot-atom or an IP literal in brackets; no
// display name, angle brackets, comments or surrounding space; at most 254 bytes. Atoms may hold
// any non-ASCII characters (RFC 6532) but must be valid UTF-8.
bool isSingleMailAddress(std::string_view text);

}  // namespace tw::engine
