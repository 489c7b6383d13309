#include "local/timer_plan.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tw::local {
namespace {

using std::chrono::minutes;
using std::chrono::system_clock;
using namespace date::literals;

// A UTC instant: utc(2026_y / 3 / 29, 1, 30).
system_clock::time_point utc(date::year_month_day d, int h, int m, int s = 0) {
  return date::sys_days(d) + std::chrono::hours(h) + minutes(m) + std::chrono::seconds(s);
}

TimerPlan daily(std::string time, std::string zone) {
  TimerPlan p;
  p.mode = "daily";
  p.time = std::move(time);
  p.timezone = std::move(zone);
  return p;
}

TimerPlan once(std::string day, std::string time, std::string zone) {
  TimerPlan p = daily(std::move(time), std::move(zone));
  p.mode = "once";
  p.date = std::move(day);
  return p;
}

std::string message(const Status& s) {
  return s ? std::string() : s.error().message();
}

TEST(TimerPlanRule, MessagesForEveryMode) {
  auto weekly = [](std::vector<std::int64_t> days) {
    TimerPlan p = daily("08:00", "Asia/Shanghai");
    p.mode = "weekly";
    p.weekdays = std::move(days);
    return p;
  };
  auto monthly = [](std::int64_t day) {
    TimerPlan p = daily("08:00", "Asia/Shanghai");
    p.mode = "monthly";
    p.monthDay = day;
    return p;
  };
  auto interval = [](std::int64_t n) {
    TimerPlan p;
    p.mode = "interval";
    p.minutes = n;
    return p;
  };
  auto mode = [](std::string m) {
    TimerPlan p = daily("08:00", "Asia/Shanghai");
    p.mode = std::move(m);
    return p;
  };
  const std::string badTime = "每日运行时间需要使用 24 小时制 HH:MM";
  const std::string noZone = "请指定每日运行所用的时区";
  const std::string unknownZone = "无法识别每日运行所用的时区";
  const std::string badOnce = "请选择该时区内有效的日期和时间";
  const struct {
    const char* what;
    TimerPlan plan;
    std::string want;
  } cases[] = {
      {"leading zero", daily("09:00", "Asia/Shanghai"), ""},
      {"one-digit hour", daily("9:00", "Asia/Shanghai"), badTime},
      {"seconds", daily("07:30:00", "Asia/Shanghai"), badTime},
      {"24:00", daily("24:00", "Asia/Shanghai"), badTime},
      {"last minute", daily("23:59", "Asia/Shanghai"), ""},
      {"no zone", daily("09:00", ""), noZone},
      {"Local", daily("09:00", "Local"), noZone},
      {"localtime", daily("09:00", "localtime"), unknownZone},
      {"posixrules", daily("09:00", "posixrules"), unknownZone},
      {"absolute path", daily("09:00", "/etc/localtime"), unknownZone},
      {"relative path", daily("09:00", "../../etc/passwd"), unknownZone},
      {"dot-dot inside", daily("09:00", "Europe/../Europe/Berlin"), unknownZone},
      {"leap-second copy", daily("09:00", "right/Europe/Berlin"), unknownZone},
      {"unknown", daily("09:00", "Mars/Olympus_Mons"), unknownZone},
      {"three parts", daily("09:00", "America/Argentina/Buenos_Aires"), ""},
      {"sign in name", daily("09:00", "Etc/GMT+5"), ""},
      {"once", once("2026-05-01", "09:00", "Asia/Shanghai"), ""},
      {"once in the spring gap", once("2026-03-29", "02:30", "Europe/Berlin"), badOnce},
      {"once in the New York gap", once("2026-03-08", "02:30", "America/New_York"), badOnce},
      {"once in the repeated hour", once("2026-10-25", "02:30", "Europe/Berlin"), ""},
      {"once on a missing day", once("2026-02-29", "09:00", "Asia/Shanghai"), badOnce},
      {"once with a short month", once("2026-5-01", "09:00", "Asia/Shanghai"), badOnce},
      {"once with a bad time", once("2026-05-01", "9:00", "Asia/Shanghai"), badTime},
      {"weekly", weekly({1, 3, 5}), ""},
      {"weekly without days", weekly({}), "请至少选择一周中的一天"},
      {"weekly day 7", weekly({7}), "星期选择无效"},
      {"weekly negative", weekly({-1}), "星期选择无效"},
      {"weekly twice", weekly({2, 2}), "星期选择无效"},
      {"monthly 31", monthly(31), ""},
      {"monthly 0", monthly(0), "每月日期应在 1 至 31 之间"},
      {"monthly 32", monthly(32), "每月日期应在 1 至 31 之间"},
      {"interval 1 needs no zone", interval(1), ""},
      {"interval 0", interval(0), "请输入至少 1 分钟的有效间隔"},
      {"interval negative", interval(-5), "请输入至少 1 分钟的有效间隔"},
      {"unknown mode", mode("hourly"), "请选择定时方式"},
      {"no mode", mode(""), "请选择定时方式"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.plan.validateRule()), c.want) << c.what;
}

TEST(TimerPlanOnce, InstantInItsZone) {
  const struct {
    TimerPlan plan;
    system_clock::time_point want;
  } cases[] = {
      {once("2026-05-01", "09:00", "Asia/Shanghai"), utc(2026_y / 5 / 1, 1, 0)},
      {once("2026-01-15", "09:00", "Europe/Berlin"), utc(2026_y / 1 / 15, 8, 0)},
      {once("2026-07-15", "09:00", "Europe/Berlin"), utc(2026_y / 7 / 15, 7, 0)},
      // Shown twice on the day the clocks go back: the first one counts.
      {once("2026-10-25", "02:30", "Europe/Berlin"), utc(2026_y / 10 / 25, 0, 30)},
      {once("2026-11-01", "01:30", "America/New_York"), utc(2026_y / 11 / 1, 5, 30)},
  };
  for (const auto& c : cases) {
    auto at = c.plan.onceAt();
    ASSERT_TRUE(at) << c.plan.date << " " << at.error().message();
    EXPECT_EQ(system_clock::time_point(*at), c.want) << c.plan.date << " " << c.plan.timezone;
  }
}

// Ticks every minute from `from` for `count` minutes, as the loop would, and returns the minutes
// (as UTC "YYYY-MM-DD HH:MM") at which a run started.
std::vector<std::string> fires(const WorkspaceTimer& timer, system_clock::time_point from,
                               int count, std::string lastKey = {}) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    auto now = from + minutes(i) + std::chrono::seconds(17);
    std::string key = timer.dueKey(now);
    if (!keyIsNew(key, lastKey)) continue;
    lastKey = key;
    out.push_back(date::format("%F %R", std::chrono::floor<minutes>(now)));
  }
  return out;
}

WorkspaceTimer timerOf(TimerPlan p, std::int64_t anchor = 0) {
  WorkspaceTimer t;
  t.plan = std::move(p);
  t.anchor = anchor;
  return t;
}

constexpr int kDay = 24 * 60;

TEST(TimerDue, DaylightSavingChangesInTwoZones) {
  const struct {
    const char* what;
    TimerPlan plan;
    system_clock::time_point from;
    int count;
    std::vector<std::string> want;
  } cases[] = {
      // Berlin moves from +01:00 to +02:00 on 2026-03-29: 09:00 local moves from 08:00 to 07:00 UTC.
      {"Berlin spring", daily("09:00", "Europe/Berlin"), utc(2026_y / 3 / 28, 0, 0), 2 * kDay,
       {"2026-03-28 08:00", "2026-03-29 07:00"}},
      // 02:30 does not exist that day in Berlin: no start on the day of the change.
      {"Berlin spring gap", daily("02:30", "Europe/Berlin"), utc(2026_y / 3 / 28, 0, 0),
       3 * kDay, {"2026-03-28 01:30", "2026-03-30 00:30"}},
      // 02:30 is shown twice on 2026-10-25 (00:30 and 01:30 UTC): only the first starts a run.
      {"Berlin repeated hour", daily("02:30", "Europe/Berlin"), utc(2026_y / 10 / 24, 0, 0),
       3 * kDay, {"2026-10-24 00:30", "2026-10-25 00:30", "2026-10-26 01:30"}},
      {"New York spring", daily("09:00", "America/New_York"), utc(2026_y / 3 / 7, 0, 0),
       2 * kDay, {"2026-03-07 14:00", "2026-03-08 13:00"}},
      {"New York repeated hour", daily("01:30", "America/New_York"),
       utc(2026_y / 10 / 31, 0, 0), 3 * kDay,
       {"2026-10-31 05:30", "2026-11-01 05:30", "2026-11-02 06:30"}},
      {"once in the repeated hour", once("2026-10-25", "02:30", "Europe/Berlin"),
       utc(2026_y / 10 / 24, 0, 0), 3 * kDay, {"2026-10-25 00:30"}},
      {"once fires once", once("2026-05-01", "09:00", "Asia/Shanghai"),
       utc(2026_y / 4 / 30, 0, 0), 3 * kDay, {"2026-05-01 01:00"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fires(timerOf(c.plan), c.from, c.count), c.want) << c.what;
}

TEST(TimerDue, WeeklyAndMonthly) {
  TimerPlan weekly = daily("09:00", "Asia/Shanghai");
  weekly.mode = "weekly";
  weekly.weekdays = {0, 3};  // Sunday and Wednesday
  // 2026-03-01 is a Sunday.
  EXPECT_EQ(fires(timerOf(weekly), utc(2026_y / 3 / 1, 0, 0), 7 * kDay),
            (std::vector<std::string>{"2026-03-01 01:00", "2026-03-04 01:00"}));

  TimerPlan monthly = daily("09:00", "Asia/Shanghai");
  monthly.mode = "monthly";
  monthly.monthDay = 31;
  // April has 30 days: nothing until 31 May.
  EXPECT_EQ(fires(timerOf(monthly), utc(2026_y / 4 / 1, 0, 0), 61 * kDay),
            (std::vector<std::string>{"2026-05-31 01:00"}));
}

TEST(TimerDue, IntervalAnchorWithPauseAndResume) {
  TimerPlan every15;
  every15.mode = "interval";
  every15.minutes = 15;
  auto at = [](std::int64_t minute) { return system_clock::time_point(minutes(minute)); };

  // Set at minute 1000.
  RuleChange set = ruleChange(TimerPlan{}, 0, every15, 1000);
  EXPECT_EQ(set.anchor, 1000);
  EXPECT_TRUE(set.forgetLastKey);
  WorkspaceTimer t = timerOf(every15, set.anchor);
  const struct {
    std::int64_t minute;
    std::string key;
  } due[] = {{1000, ""}, {1001, ""}, {1014, ""}, {1015, "i0000000000001015"}, {1029, ""},
             {1030, "i0000000000001030"}};
  for (const auto& d : due) EXPECT_EQ(t.dueKey(at(d.minute)), d.key) << d.minute;

  // Paused at 1020: the same rule keeps its anchor, and nothing is due.
  TimerPlan paused = every15;
  paused.paused = true;
  RuleChange pause = ruleChange(every15, t.anchor, paused, 1020);
  EXPECT_EQ(pause.anchor, 1000);
  EXPECT_FALSE(pause.forgetLastKey);
  EXPECT_EQ(timerOf(paused, pause.anchor).dueKey(at(1030)), "");

  // Resumed at 1040: the period restarts, so the next start is at 1055, not 1045.
  RuleChange resume = ruleChange(paused, pause.anchor, every15, 1040);
  EXPECT_EQ(resume.anchor, 1040);
  EXPECT_FALSE(resume.forgetLastKey);
  WorkspaceTimer resumed = timerOf(every15, resume.anchor);
  EXPECT_EQ(resumed.dueKey(at(1045)), "");
  EXPECT_EQ(resumed.dueKey(at(1055)), "i0000000000001055");
}

TEST(TimerDue, RuleChangesAndInputs) {
  TimerPlan nine = daily("09:00", "Asia/Shanghai");
  TimerPlan withInputs = nine;
  withInputs.inputs["topic"] = json::RawJson{"\"AI\""};
  RuleChange inputsOnly = ruleChange(nine, 77, withInputs, 5000);
  EXPECT_EQ(inputsOnly.anchor, 77);
  EXPECT_FALSE(inputsOnly.forgetLastKey);

  TimerPlan ten = daily("10:00", "Asia/Shanghai");
  RuleChange newTime = ruleChange(nine, 77, ten, 5000);
  EXPECT_EQ(newTime.anchor, 5000);
  EXPECT_TRUE(newTime.forgetLastKey);

  // A definition's schedule taken over by an equal timer keeps its last key.
  engine::DailySchedule s{"09:00", "Asia/Shanghai"};
  EXPECT_FALSE(ruleChange(planFromSchedule(s), 0, nine, 5000).forgetLastKey);
}

TEST(TimerDue, NeverDue) {
  TimerPlan paused = daily("09:00", "Asia/Shanghai");
  paused.paused = true;
  WorkspaceTimer withIssue = timerOf(daily("09:00", "Asia/Shanghai"));
  withIssue.issue = "x";
  const auto nine = utc(2026_y / 5 / 1, 1, 0);
  EXPECT_EQ(timerOf(paused).dueKey(nine), "");
  EXPECT_EQ(withIssue.dueKey(nine), "");
  // Stored zones the system does not (or no longer) know are never due, and never throw.
  for (const char* zone : {"Mars/Olympus_Mons", "localtime", "../zone.tab", ""})
    EXPECT_EQ(timerOf(daily("09:00", zone)).dueKey(nine), "") << zone;
  EXPECT_EQ(timerOf(once("2026-05-01", "09:00", "Gone/Away")).dueKey(nine), "");
  // The same minute is due at any second within it.
  EXPECT_EQ(timerOf(daily("09:00", "Asia/Shanghai")).dueKey(nine + std::chrono::seconds(59)),
            "2026-05-01");
  EXPECT_EQ(timerOf(daily("09:00", "Asia/Shanghai")).dueKey(nine + minutes(1)), "");
}

TEST(TimerDue, SleepOverTheMinuteStartsNothing) {
  // Ticks at 08:55 and then, after the computer slept, at 09:30 local time.
  WorkspaceTimer t = timerOf(daily("09:00", "Asia/Shanghai"));
  for (auto now : {utc(2026_y / 5 / 1, 0, 55), utc(2026_y / 5 / 1, 1, 30)})
    EXPECT_EQ(t.dueKey(now), "");
}

engine::Workflow flowWith(std::vector<engine::RunField> inputs, std::string firstKind = "code") {
  engine::Workflow w;
  w.id = "w";
  w.inputs = std::move(inputs);
  engine::Node n;
  n.id = "a";
  n.kind = std::move(firstKind);
  w.nodes.push_back(n);
  return w;
}

engine::RunField field(std::string key, std::string type, bool optional) {
  engine::RunField f;
  f.key = key;
  f.label = "标签" + key;
  f.type = std::move(type);
  f.optional = optional;
  return f;
}

TEST(TimerPlanInputs, CheckedAgainstThePublishedDefinition) {
  auto with = [](std::map<std::string, json::RawJson> in) {
    TimerPlan p = daily("09:00", "Asia/Shanghai");
    p.inputs = std::move(in);
    return p;
  };
  const json::RawJson text{"\"hello\""};
  const struct {
    const char* what;
    engine::Workflow flow;
    TimerPlan plan;
    std::string want;  // empty: passes; "*": any input error
  } cases[] = {
      {"directory step", flowWith({}, "list_directory"), with({}),
       "此工作流每次运行都需要现场选择目录"},
      {"no steps", engine::Workflow{}, with({}), "此工作流每次运行都需要现场选择目录"},
      {"required file", flowWith({field("doc", "file", false)}), with({}),
       "定时运行无法在现场选择「标签doc」"},
      {"optional file given", flowWith({field("doc", "file", true)}), with({{"doc", text}}),
       "定时运行无法在现场选择「标签doc」"},
      {"optional file left out", flowWith({field("doc", "file", true)}), with({}), ""},
      {"required text given", flowWith({field("topic", "text", false)}), with({{"topic", text}}),
       ""},
      {"required text missing", flowWith({field("topic", "text", false)}), with({}), "*"},
      {"undeclared input", flowWith({}), with({{"extra", text}}), "*"},
  };
  for (const auto& c : cases) {
    std::string got = message(c.plan.checkInputs(c.flow));
    if (c.want == "*")
      EXPECT_FALSE(got.empty()) << c.what;
    else
      EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(TimerView, CardFormAndBrokenRows) {
  auto flow = flowWith({field("topic", "text", false)});
  TimerPlan p = once("2026-10-25", "02:30", "Europe/Berlin");
  p.inputs["topic"] = json::RawJson{"\"AI\""};
  WorkspaceTimer t = viewTimer(json::encode(p), 3, 29000000, "2026-01-01", &flow);
  EXPECT_EQ(json::encode(t),
            "{\"mode\":\"once\",\"time\":\"02:30\",\"timezone\":\"Europe/Berlin\","
            "\"date\":\"2026-10-25\",\"inputs\":{\"topic\":\"AI\"},\"revision\":3,"
            "\"anchor\":29000000,\"lastKey\":\"2026-01-01\","
            "\"onceAt\":\"2026-10-25T02:30:00+02:00\"}");

  // A published version that needs an input the timer lacks: the card names the problem.
  TimerPlan bare = daily("09:00", "Asia/Shanghai");
  WorkspaceTimer missing = viewTimer(json::encode(bare), 1, 0, "", &flow);
  EXPECT_FALSE(missing.issue.empty());
  EXPECT_EQ(missing.dueKey(utc(2026_y / 5 / 1, 1, 0)), "");
  // ... unless it is paused.
  bare.paused = true;
  EXPECT_EQ(viewTimer(json::encode(bare), 1, 0, "", &flow).issue, "");

  // Rows that cannot be shown become an issue of their own timer instead of an error.
  const char* broken[] = {
      "{\"mode\":",
      "{\"mode\":\"once\",\"time\":\"09:00\",\"timezone\":\"Gone/Away\",\"date\":\"2026-05-01\"}",
      "{\"mode\":\"once\",\"time\":\"02:30\",\"timezone\":\"Europe/Berlin\",\"date\":\"2026-03-29\"}",
      "{\"mode\":\"daily\",\"weekdays\":\"x\"}",
  };
  engine::Workflow plain = flowWith({});
  for (const char* body : broken) {
    WorkspaceTimer b = viewTimer(body, 2, 0, "", &plain);
    EXPECT_FALSE(b.issue.empty()) << body;
    EXPECT_EQ(b.onceAt, "") << body;
    EXPECT_EQ(b.dueKey(utc(2026_y / 5 / 1, 1, 0)), "") << body;
  }
}

}  // namespace
}  // namespace tw::local
