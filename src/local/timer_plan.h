#pragma once
// Timers: the plan a user sets, its checks, and the occurrence arithmetic. Pure functions of the
// plan, the definition and a given time, so that tests drive any minute without waiting.
//
// A minute number counts whole minutes since 1970-01-01 00:00 UTC. A due key names one
// occurrence: "i" and the minute number padded to 16 digits for interval timers, the local date
// ("2026-03-29") for the others. The keys of one timer grow in text order.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/workflow.h"

namespace date {
class time_zone;
}

namespace tw::local {

inline constexpr std::string_view kModeOnce = "once";
inline constexpr std::string_view kModeDaily = "daily";
inline constexpr std::string_view kModeWeekly = "weekly";
inline constexpr std::string_view kModeMonthly = "monthly";
inline constexpr std::string_view kModeInterval = "interval";

// What the user sets.
struct TimerPlan {
  std::string mode;
  bool paused = false;
  std::string time;      // "HH:MM", 24-hour (all modes but interval)
  std::string timezone;  // a zone database name (all modes but interval)
  std::string date;      // "YYYY-MM-DD" (once)
  std::vector<std::int64_t> weekdays;  // 0 = Sunday … 6 = Saturday (weekly)
  std::int64_t monthDay = 0;           // 1 to 31 (monthly)
  std::int64_t minutes = 0;            // period (interval)
  std::map<std::string, json::RawJson> inputs;

  // The rule's own checks, with the messages the workbench shows (plain errors).
  Status validateRule() const;
  // The instant of a once plan; refuses dates that do not exist and local times a
  // daylight-saving change skips.
  Result<std::chrono::sys_seconds> onceAt() const;
  // Whether timed runs can start with these inputs under the published definition.
  Status checkInputs(const engine::Workflow& w) const;
  // Every field but inputs and paused.
  bool sameRule(const TimerPlan& other) const;
};
BOOST_DESCRIBE_STRUCT(TimerPlan, (),
                      (mode, paused, time, timezone, date, weekdays, monthDay, minutes, inputs))
TW_JSON_OMITEMPTY(TimerPlan, paused, time, timezone, date, weekdays, monthDay, minutes, inputs)

// A timer as a card shows it: the plan's members, then the stored state.
struct WorkspaceTimer {
  TimerPlan plan;
  std::int64_t revision = 0;
  std::int64_t anchor = 0;  // minute number at which the current rule began
  std::string lastKey;      // due key of the last timed start
  std::string issue;        // why the inputs (or the stored plan) would not start a run
  std::string onceAt;       // RFC 3339 in the plan's zone, once timers only

  // The key of the occurrence due in the minute of `now`, or empty when none is.
  std::string dueKey(std::chrono::system_clock::time_point now) const;
};
BOOST_DESCRIBE_STRUCT(WorkspaceTimer, (), (plan, revision, anchor, lastKey, issue, onceAt))
TW_JSON_INLINE(WorkspaceTimer, plan)
TW_JSON_OMITEMPTY(WorkspaceTimer, anchor, lastKey, issue, onceAt)

std::int64_t minuteNumber(std::chrono::system_clock::time_point t);

// A zone of the zone database by its name. Only plain database names pass: "Local",
// "localtime", "posixrules", paths and ".." are refused, since they would mean the machine's own
// zone or read other files. Never throws.
Result<const date::time_zone*> findZone(std::string_view name);

// The time and zone rules shared with the definition's daily schedule, with its messages.
Status validateTimeAndZone(std::string_view time, std::string_view zone);

// The definition's daily schedule taken as a daily plan (no inputs).
TimerPlan planFromSchedule(const engine::DailySchedule& s);

// The card's view of a stored timer: decodes the plan and fills issue and onceAt. A plan that
// does not decode, or a once plan whose instant cannot be computed, shows as an issue instead
// of failing, so one broken row never breaks the board. `published` may be null when the
// workflow has no published definition.
WorkspaceTimer viewTimer(std::string_view planJson, std::int64_t revision, std::int64_t anchor,
                         std::string lastKey, const engine::Workflow* published);

// What saving `next` over `previous` (the stored plan, or the definition's schedule as a daily
// plan, or an empty plan) does to the anchor and the last key. A new rule starts at `nowMinute`
// and forgets the last key, so it may fire even on a day that already had a timed start; the
// same rule keeps its anchor, except that an interval timer resumed from pause restarts its
// period.
struct RuleChange {
  std::int64_t anchor = 0;
  bool forgetLastKey = false;
};
RuleChange ruleChange(const TimerPlan& previous, std::int64_t previousAnchor,
                      const TimerPlan& next, std::int64_t nowMinute);

// Whether `key` names an occurrence after the last recorded one.
inline bool keyIsNew(const std::string& key, const std::string& last) {
  return !key.empty() && key > last;
}

}  // namespace tw::local
