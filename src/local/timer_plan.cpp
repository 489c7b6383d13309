#include "local/timer_plan.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdio>

#include "base/token.h"
#include "engine/inputs.h"
#include "engine/validate.h"

namespace tw::local {

namespace {

using std::chrono::minutes;
using std::chrono::sys_seconds;

constexpr std::string_view kBadOnce = "请选择该时区内有效的日期和时间";
constexpr std::string_view kUnknownZone = "无法识别每日运行所用的时区";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
int digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "HH:MM" with two digits each; the range is checked by the caller's validation.
bool readClock(std::string_view t, int& h, int& m) {
  if (t.size() != 5 || !isDigit(t[0]) || !isDigit(t[1]) || t[2] != ':' || !isDigit(t[3]) ||
      !isDigit(t[4]))
    return false;
  h = digits(t.substr(0, 2));
  m = digits(t.substr(3, 2));
  return h <= 23 && m <= 59;
}

// "YYYY-MM-DD" with four, two and two digits.
bool readDate(std::string_view d, date::year_month_day& out) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!isDigit(d[i])) return false;
  out = date::year{digits(d.substr(0, 4))} / date::month(static_cast<unsigned>(digits(d.substr(5, 2)))) /
        date::day(static_cast<unsigned>(digits(d.substr(8, 2))));
  return out.ok();
}

std::string formatDate(const date::year_month_day& ymd) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// A name as the zone database writes them: components of letters, digits, "_", "+" and "-",
// each starting with a letter, joined by single slashes.
bool plainZoneName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  bool start = true;
  for (char c : name) {
    if (c == '/') {
      if (start) return false;  // leading slash or an empty component
      start = true;
      continue;
    }
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (start && !letter) return false;  // ".", "..", "-x" and the like
    if (!letter && !isDigit(c) && c != '_' && c != '+' && c != '-') return false;
    start = false;
  }
  if (start) return false;  // trailing slash
  // Names of the machine's own zone or of the database's helper files.
  for (std::string_view bad : {"Local", "localtime", "posixrules", "posix", "right"}) {
    if (name == bad) return false;
    if (name.size() > bad.size() && name.starts_with(bad) && name[bad.size()] == '/') return false;
  }
  return true;
}

}  // namespace

std::int64_t minuteNumber(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<minutes>(t).time_since_epoch().count();
}

Result<const date::time_zone*> findZone(std::string_view name) {
  if (!plainZoneName(name)) return fail(std::string(kUnknownZone));
  try {
    const date::time_zone* z = date::locate_zone(name);
    if (z == nullptr) return fail(std::string(kUnknownZone));
    // Loads the zone's rules now, so that a file that vanished fails here and not later.
    (void)z->get_info(sys_seconds{});
    return z;
  } catch (const std::exception&) {
    return fail(std::string(kUnknownZone));
  }
}

Status validateTimeAndZone(std::string_view time, std::string_view zone) {
  TRY_STATUS(engine::ValidateSchedule(time, zone));
  TRY(findZone(zone));
  return ok();
}

Status TimerPlan::validateRule() const {
  if (mode == kModeOnce || mode == kModeDaily) {
    TRY_STATUS(validateTimeAndZone(time, timezone));
    if (mode == kModeOnce) TRY(onceAt());
    return ok();
  }
  if (mode == kModeWeekly) {
    if (weekdays.empty()) return fail("请至少选择一周中的一天");
    for (std::size_t i = 0; i < weekdays.size(); ++i) {
      if (weekdays[i] < 0 || weekdays[i] > 6) return fail("星期选择无效");
      for (std::size_t j = 0; j < i; ++j)
        if (weekdays[j] == weekdays[i]) return fail("星期选择无效");
    }
    return validateTimeAndZone(time, timezone);
  }
  if (mode == kModeMonthly) {
    if (monthDay < 1 || monthDay > 31) return fail("每月日期应在 1 至 31 之间");
    return validateTimeAndZone(time, timezone);
  }
  if (mode == kModeInterval) {
    if (minutes < 1) return fail("请输入至少 1 分钟的有效间隔");
    return ok();
  }
  return fail("请选择定时方式");
}

Result<sys_seconds> TimerPlan::onceAt() const {
  const date::time_zone* zone = TRY(findZone(timezone));
  date::year_month_day ymd;
  int h = 0, m = 0;
  if (!readDate(date, ymd) || !readClock(time, h, m) || formatDate(ymd) != date)
    return fail(std::string(kBadOnce));
  const date::local_seconds local =
      date::local_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m);
  try {
    const date::local_info info = zone->get_info(local);
    // Skipped by a daylight-saving change: the wall clock never shows this time.
    if (info.result == date::local_info::nonexistent) return fail(std::string(kBadOnce));
    // Shown twice: the first of the two.
    return sys_seconds{local.time_since_epoch() - info.first.offset};
  } catch (const std::exception&) {
    return fail(std::string(kBadOnce));
  }
}

Status TimerPlan::checkInputs(const engine::Workflow& w) const {
  if (w.nodes.empty() || w.nodes.front().kind == engine::kKindListDirectory)
    return fail("此工作流每次运行都需要现场选择目录");
  for (const auto& f : w.inputs) {
    if (f.type == engine::kFieldFile && (!f.optional || inputs.contains(f.key)))
      return fail("定时运行无法在现场选择「" + f.label + "」");
  }
  TRY(engine::ResolveInputs(w, inputs));
  return ok();
}

bool TimerPlan::sameRule(const TimerPlan& o) const {
  return mode == o.mode && time == o.time && timezone == o.timezone && date == o.date &&
         weekdays == o.weekdays && monthDay == o.monthDay && minutes == o.minutes;
}

std::string WorkspaceTimer::dueKey(std::chrono::system_clock::time_point now) const {
  if (plan.paused || !issue.empty()) return {};
  const std::int64_t m = minuteNumber(now);
  if (plan.mode == kModeInterval) {
    if (plan.minutes <= 0) return {};
    const std::int64_t d = m - anchor;
    if (d <= 0 || d % plan.minutes != 0) return {};
    char buf[24];
    std::snprintf(buf, sizeof buf, "i%016lld", static_cast<long long>(m));
    return buf;
  }
  if (plan.mode != kModeOnce && plan.mode != kModeDaily && plan.mode != kModeWeekly &&
      plan.mode != kModeMonthly)
    return {};
  auto zone = findZone(plan.timezone);
  if (!zone) return {};  // a zone the system no longer knows: never due
  const sys_seconds minute{std::chrono::floor<minutes>(now)};
  date::local_seconds local;
  try {
    local = (*zone)->to_local(minute);
  } catch (const std::exception&) {
    return {};
  }
  const date::local_days day = date::floor<date::days>(local);
  const date::hh_mm_ss<std::chrono::seconds> clock{local - day};
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()));
  if (plan.time != hm) return {};
  const date::year_month_day ymd{day};
  if (plan.mode == kModeOnce) {
    auto at = plan.onceAt();
    if (!at || *at != minute) return {};
  } else if (plan.mode == kModeWeekly) {
    const auto wd = static_cast<std::int64_t>(date::weekday(day).c_encoding());
    if (std::find(plan.weekdays.begin(), plan.weekdays.end(), wd) == plan.weekdays.end())
      return {};
  } else if (plan.mode == kModeMonthly) {
    if (static_cast<std::int64_t>(static_cast<unsigned>(ymd.day())) != plan.monthDay) return {};
  }
  return formatDate(ymd);
}

RuleChange ruleChange(const TimerPlan& previous, std::int64_t previousAnchor,
                      const TimerPlan& next, std::int64_t nowMinute) {
  if (!previous.sameRule(next)) return RuleChange{nowMinute, true};
  if (next.mode == kModeInterval && previous.paused && !next.paused)
    return RuleChange{nowMinute, false};
  return RuleChange{previousAnchor, false};
}

TimerPlan planFromSchedule(const engine::DailySchedule& s) {
  TimerPlan p;
  p.mode = std::string(kModeDaily);
  p.time = s.time;
  p.timezone = s.timezone;
  return p;
}

WorkspaceTimer viewTimer(std::string_view planJson, std::int64_t revision, std::int64_t anchor,
                         std::string lastKey, const engine::Workflow* published) {
  WorkspaceTimer t;
  t.revision = revision;
  t.anchor = anchor;
  t.lastKey = std::move(lastKey);
  if (auto decoded = json::decode(planJson, t.plan); !decoded) {
    t.plan = TimerPlan{};
    t.issue = "定时设置无法读取，请重新保存：" + decoded.error().message();
    return t;
  }
  if (!t.plan.paused && published != nullptr) {
    if (auto checked = t.plan.checkInputs(*published); !checked)
      t.issue = checked.error().message();
  }
  if (t.plan.mode == kModeOnce) {
    auto at = t.plan.onceAt();
    if (!at) {
      if (t.issue.empty()) t.issue = at.error().message();
    } else if (auto zone = findZone(t.plan.timezone)) {
      try {
        const auto info = (*zone)->get_info(*at);
        t.onceAt = date::format("%FT%T", date::local_seconds{at->time_since_epoch() + info.offset});
        const auto off = std::chrono::duration_cast<minutes>(info.offset).count();
        char buf[32];
        if (off == 0) {
          t.onceAt += "Z";
        } else {
          const long long a = off < 0 ? -off : off;
          std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", off < 0 ? '-' : '+', a / 60, a % 60);
          t.onceAt += buf;
        }
      } catch (const std::exception&) {
        t.onceAt = stampOf(std::chrono::system_clock::time_point(*at));
      }
    }
  }
  return t;
}

}  // namespace tw::local
