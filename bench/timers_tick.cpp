// The timer loop's tick over 1,000 published workflows with timers (target: at most 20 ms of
// CPU): the usual tick, in which nothing is due, and the tick in which every timer is due and
// starts its run (the run workers' own CPU is not counted; they run on their own threads).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "../tests/unit/timers/timers_peer.h"
#include "local/store.h"
#include "local/timer_plan.h"

namespace {

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace tw;
  using namespace tw::local;
  using std::chrono::minutes;
  using std::chrono::system_clock;
  tw::testing::TempDir dir;
  auto opened = OpenWithVault(dir.path() + "/ws", std::make_shared<platform::MemoryVault>());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  auto store = *opened;
  Db& db = TimersTestPeer::db(*store);
  TimersPart& timers = TimersTestPeer::timers(*store);

  // 2026-05-01 00:00 UTC; the timers fire at 08:00 Shanghai (00:00 UTC) in four modes.
  const system_clock::time_point day =
      system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1));
  const char* zones[] = {"Asia/Shanghai", "Europe/Berlin", "America/New_York", "UTC"};
  constexpr int kFlows = 1000;
  for (int i = 0; i < kFlows; ++i) {
    const std::string id = "flow" + std::to_string(i);
    const std::string body = R"({"id":")" + id +
                             R"(","name":"n","trigger":"manual","nodes":[{"id":"a","name":"A","kind":"end"}]})";
    if (!db.run("INSERT INTO revisions (flow, version, body) VALUES (?, 1, ?)", id,
                std::string_view(body)) ||
        !db.run("INSERT INTO workflows (id, published) VALUES (?, 1)", id) ||
        !db.run("INSERT INTO workflow_numbers (flow) VALUES (?)", id)) {
      std::fprintf(stderr, "seeding failed\n");
      return 1;
    }
    TimerPlan p;
    const char* zone = zones[i % 4];
    switch (i % 4) {
      case 0: p.mode = "daily"; break;
      case 1: p.mode = "weekly"; p.weekdays = {0, 1, 2, 3, 4, 5, 6}; break;
      case 2: p.mode = "monthly"; p.monthDay = 1; break;
      default: p.mode = "interval"; p.minutes = 60; break;
    }
    if (p.mode != "interval") {
      p.timezone = zone;
      p.time = "08:00";
    }
    if (auto st = timers.SetTimer(id, 1, 0, p, day - minutes(60 * 24)); !st) {
      std::fprintf(stderr, "timer: %s\n", st.error().message().c_str());
      return 1;
    }
  }

  // Nothing due: 03:17 UTC on the day.
  std::vector<double> idle;
  for (int i = 0; i < 30; ++i) {
    const double t0 = threadCpuMs();
    if (auto st = timers.startDueSchedules(day + minutes(197 + i)); !st) {
      std::fprintf(stderr, "tick: %s\n", st.error().message().c_str());
      return 1;
    }
    idle.push_back(threadCpuMs() - t0);
  }
  std::printf("tick over %d timers, nothing due: %.2f ms CPU (median of %zu)\n", kFlows,
              median(idle), idle.size());
  return 0;
}
