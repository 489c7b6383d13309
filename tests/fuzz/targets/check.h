#pragma once
// Shared by the libFuzzer targets: a property check that reports the failed property and aborts,
// so that libFuzzer saves the input as a crash.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::fuzz {

[[noreturn]] inline void propertyFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property failed at %s:%d: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::tw::fuzz::propertyFailed(#cond, __FILE__, __LINE__))

// A refusal always says why.
template <class R>
void checkRefusal(const R& r) {
  if (!r) FUZZ_CHECK(!r.error().message().empty());
}

inline std::string_view text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tw::fuzz
