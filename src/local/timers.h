#pragma once
// The timers part of the store: workflow timers and the older daily schedule (timers.cpp).
#include "base/context.h"
#include "local/core.h"

namespace tw::local {

class TimersPart {
 public:
  explicit TimersPart(StoreCore& core) : core(core) {}

  // The timer loop, until `ctx` ends. Timers are not built yet: it starts no run and only
  // waits for the end.
  void RunSchedules(const Context& ctx);

 private:
  StoreCore& core;
};

}  // namespace tw::local
