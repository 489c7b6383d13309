#pragma once
// Percent-decoding of URL parts: "%XX" is a byte; "+" is a space only in query components.
// A malformed escape gives nothing.
#include <optional>
#include <string>
#include <string_view>

namespace tw {

std::optional<std::string> percentUnescape(std::string_view s, bool plusIsSpace);

}  // namespace tw
