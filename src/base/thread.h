#pragma once
// Threads with a stack size of our choosing. The platform default differs (512 KiB for secondary
// threads on macOS, the `ulimit -s` value with glibc), and the program's recursion over input is
// sized against this figure, not against whatever the environment happens to give.
#include <cstddef>
#include <functional>

namespace tw {

inline constexpr std::size_t kThreadStackSize = 8u << 20;

// Starts `fn` on a new detached thread with a stack of `stackSize` bytes. Throws
// std::system_error when no thread can be started (as std::thread does).
void startDetachedThread(std::function<void()> fn, std::size_t stackSize = kThreadStackSize);

}  // namespace tw
