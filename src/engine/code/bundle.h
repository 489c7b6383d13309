#pragma once
// The transform bundle (sucrase + acorn), generated at build time from tools/js/src.
#include <cstddef>

namespace tw::engine {
extern const char kTransformBundle[];
extern const std::size_t kTransformBundleSize;
extern const char kTransformBundleDigest[];  // SHA-256 of the bundle, in hex
}  // namespace tw::engine
