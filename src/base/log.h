#pragma once
// The standard logger: one line on standard error, prefixed with the local date and time
// ("2006/01/02 15:04:05 message"). Only for failures that have no caller to report to.
#include <string_view>

namespace tw {

void logLine(std::string_view message);

}  // namespace tw
