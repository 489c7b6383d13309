// Workflow timers and the daily schedule.
#include "local/timers.h"

#include <condition_variable>
#include <mutex>

namespace tw::local {

// Timers are not built yet: the loop has nothing to start and only waits for the end.
void TimersPart::RunSchedules(const Context& ctx) {
  (void)core;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  ctx.wait(cv, lock, [] { return false; });
}

}  // namespace tw::local
