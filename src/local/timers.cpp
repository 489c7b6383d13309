// Workflow timers and the daily schedule: setting a timer and the loop that starts due runs.
#include "local/timers.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "base/log.h"
#include "local/runs_part.h"
#include "local/store.h"

namespace tw::local {

namespace {

using std::chrono::system_clock;

// Waits on the wall clock in short slices, so that a clock change or a computer that slept is
// noticed within a second instead of after the whole wait.
bool sleepOnWallClock(const Context& ctx, system_clock::time_point until) {
  for (;;) {
    auto left = until - system_clock::now();
    if (left <= system_clock::duration::zero()) return !ctx.done();
    auto slice = std::min<system_clock::duration>(left, std::chrono::seconds(1));
    if (!ctx.sleepFor(std::chrono::duration_cast<Context::Clock::duration>(slice))) return false;
  }
}

}  // namespace

Status TimersPart::SetTimer(const std::string& flow, std::int64_t version, std::int64_t revision,
                            TimerPlan plan, TimePoint now) {
  std::lock_guard lock(core.mu);
  if (core.closed) return fail(ErrConflict);
  Tx tx = TRY(core.db.begin());

  std::int64_t published = 0;
  std::string definition;
  {
    Stmt st = TRY(core.db.prepare(
        "SELECT w.published, r.body FROM workflows w "
        "LEFT JOIN revisions r ON r.flow = w.id AND r.version = w.published WHERE w.id = ?",
        flow));
    if (TRY(st.step())) {
      published = st.int64(0);
      definition = st.text(1);
    }
  }
  if (published <= 0) return fail(ErrNotFound);

  bool hasRow = false;
  std::int64_t storedRevision = 0, storedAnchor = 0;
  std::string storedPlan;
  {
    Stmt st = TRY(core.db.prepare(
        "SELECT revision, anchor, body FROM workflow_timers WHERE flow = ?", flow));
    if (TRY(st.step())) {
      hasRow = true;
      storedRevision = st.int64(0);
      storedAnchor = st.int64(1);
      storedPlan = st.text(2);
    }
  }
  if (version != published || revision != storedRevision) return fail(ErrConflict);

  if (auto valid = plan.validateRule(); !valid)
    return fail(ErrInvalid.detail(valid.error().message()));
  engine::Workflow w;
  TRY_STATUS(json::decode(definition, w));
  if (!plan.paused) {
    if (auto fits = plan.checkInputs(w); !fits)
      return fail(ErrInvalid.detail(fits.error().message()));
    if (plan.mode == kModeOnce) {
      auto at = TRY(plan.onceAt());  // validateRule has computed it once already
      if (system_clock::time_point(at) <= now)
        return fail(ErrInvalid.detail("请选择将来的执行时间"));
    }
  }
  std::sort(plan.weekdays.begin(), plan.weekdays.end());

  // A stored plan that no longer decodes counts as no plan: the new one is a new rule.
  TimerPlan previous;
  if (hasRow) {
    if (!json::decode(storedPlan, previous)) previous = TimerPlan{};
  } else if (w.schedule) {
    previous = planFromSchedule(*w.schedule);
  }
  const RuleChange change = ruleChange(previous, storedAnchor, plan, minuteNumber(now));
  if (change.forgetLastKey) TRY(core.db.run("DELETE FROM schedule_runs WHERE flow = ?", flow));
  const std::string body = json::encode(plan);
  TRY(core.db.run(
      "INSERT INTO workflow_timers (flow, revision, anchor, body) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(flow) DO UPDATE SET revision = excluded.revision, anchor = excluded.anchor, "
      "body = excluded.body",
      flow, storedRevision + 1, change.anchor, std::string_view(body)));
  TRY_STATUS(tx.commit());
  core.bump();
  return ok();
}

void TimersPart::RunSchedules(const Context& ctx) {
  auto wait = sleepUntil ? sleepUntil : sleepOnWallClock;
  // The last minute looked at: a tick that ends within its own minute, or a clock that steps
  // back, never looks at a minute twice.
  std::int64_t lastMinute = std::numeric_limits<std::int64_t>::min();
  while (!ctx.done()) {
    const TimePoint now = clock();
    const std::int64_t minute = minuteNumber(now);
    if (minute > lastMinute) {
      lastMinute = minute;
      if (auto st = startDueSchedules(now); !st)
        logLine("检查定时工作流失败: " + st.error().message());
    }
    // The start of the next minute; zero wait when the tick overran it.
    if (!wait(ctx, TimePoint(std::chrono::minutes(lastMinute + 1)))) break;
  }
}

Status TimersPart::startDueSchedules(TimePoint now) {
  std::lock_guard lock(core.mu);
  if (core.closed) return fail(ErrConflict);

  struct Occurrence {
    std::string flow;
    std::string day;  // the due key
    std::int64_t version = 0;
    std::string inputs;  // the plan's inputs as JSON; empty when none
  };
  std::vector<Occurrence> due;
  std::vector<local::Run> started;
  std::optional<Error> skipped;  // the first failure of a single timer, for the log
  {
    Tx tx = TRY(core.db.begin());
    {
      // Live workflows with a published version and either a timer or a schedule object in the
      // published definition. A definition that is not valid JSON has no schedule.
      Stmt st = TRY(core.db.prepare(
          "SELECT w.id, w.published, t.flow IS NOT NULL, t.body, t.anchor, "
          " COALESCE(s.last_day, ''), "
          " CASE WHEN json_valid(r.body) THEN json_extract(r.body, '$.schedule.time') END, "
          " CASE WHEN json_valid(r.body) THEN json_extract(r.body, '$.schedule.timezone') END "
          "FROM workflows w "
          "JOIN revisions r ON r.flow = w.id AND r.version = w.published "
          "LEFT JOIN workflow_timers t ON t.flow = w.id "
          "LEFT JOIN schedule_runs s ON s.flow = w.id "
          "WHERE w.published > 0 AND (t.flow IS NOT NULL OR (json_valid(r.body) AND "
          " json_type(r.body, '$.schedule') = 'object')) "
          "ORDER BY w.rowid"));
      while (TRY(st.step())) {
        WorkspaceTimer timer;
        if (st.int64(2) != 0) {
          if (!json::decode(st.text(3), timer.plan)) continue;  // broken row: never due
          timer.anchor = st.int64(4);
        } else {
          timer.plan = planFromSchedule(engine::DailySchedule{st.text(6), st.text(7)});
        }
        std::string key = timer.dueKey(now);
        if (!keyIsNew(key, st.text(5))) continue;
        due.push_back(Occurrence{st.text(0), std::move(key), st.int64(1),
                                 timer.plan.inputs.empty() ? std::string()
                                                           : json::encode(timer.plan.inputs)});
      }
    }

    for (const Occurrence& o : due) {
      // Each start in a savepoint of its own: one workflow that cannot start (its inputs no
      // longer fit, or its stored revision is broken) is skipped, the others still start.
      TRY_STATUS(core.db.exec("SAVEPOINT occurrence"));
      auto r = runs.startLocked(tx, o.flow, o.version, o.inputs, kSourceSchedule, false);
      if (!r) {
        TRY_STATUS(core.db.exec("ROLLBACK TO occurrence; RELEASE occurrence"));
        if (!r.error().is(ErrInvalid) && !skipped) skipped = r.error();
        continue;
      }
      TRY(core.db.run(
          "INSERT INTO schedule_runs (flow, last_day) VALUES (?, ?) "
          "ON CONFLICT(flow) DO UPDATE SET last_day = excluded.last_day",
          o.flow, o.day));
      TRY_STATUS(core.db.exec("RELEASE occurrence"));
      started.push_back(std::move(*r));
    }
    TRY_STATUS(tx.commit());
  }
  for (const local::Run& r : started) runs.dispatchLocked(r);
  if (skipped) return fail(*skipped);
  return ok();
}

// ---- the store's facade ----

Status Store::SetTimer(const std::string& flow, std::int64_t version, std::int64_t revision,
                       const TimerPlan& plan, std::chrono::system_clock::time_point now) {
  return timers.SetTimer(flow, version, revision, plan, now);
}

}  // namespace tw::local
