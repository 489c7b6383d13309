#pragma once
// The timers part of the store: workflow timers and the older daily schedule (timers.cpp). The
// plan rules and the occurrence arithmetic are pure functions in timer_plan.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "local/core.h"
#include "local/timer_plan.h"

namespace tw::local {

class RunsPart;

class TimersPart {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  TimersPart(StoreCore& core, RunsPart& runs) : core(core), runs(runs) {}

  // ---- operations (see Store) ----

  // Saves the timer of a published workflow. `version` and `revision` are what the caller saw
  // (revision 0: no timer yet); `now` decides the anchor and whether a once time lies ahead.
  Status SetTimer(const std::string& flow, std::int64_t version, std::int64_t revision,
                  TimerPlan plan, TimePoint now);
  // The timer loop, until `ctx` ends: one tick per minute, at the minute's start.
  void RunSchedules(const Context& ctx);
  // One tick: under mu and in one transaction, starts every run due in the minute of `now`.
  // A timer that cannot start (broken row, inputs that no longer fit) is skipped without
  // recording its due key; the others still start. The error returned, if any, is for the log.
  Status startDueSchedules(TimePoint now);

  // The clock and the wait of the loop; tests drive minutes with their own.
  std::function<TimePoint()> clock = [] { return std::chrono::system_clock::now(); };
  // Waits until `until` on the clock above; false when `ctx` ended first.
  std::function<bool(const Context& ctx, TimePoint until)> sleepUntil;

 private:
  StoreCore& core;
  RunsPart& runs;
};

}  // namespace tw::local
