#include <date/date.h>
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "local/timer_plan.h"
#include "store_fixture.h"

namespace tw::local {
namespace {

using std::chrono::minutes;
using std::chrono::system_clock;
using namespace date::literals;

system_clock::time_point utc(date::year_month_day d, int h, int m, int s = 0) {
  return date::sys_days(d) + std::chrono::hours(h) + minutes(m) + std::chrono::seconds(s);
}

TimerPlan daily(std::string time, std::string zone = "Asia/Shanghai") {
  TimerPlan p;
  p.mode = "daily";
  p.time = std::move(time);
  p.timezone = std::move(zone);
  return p;
}

const auto kNine = utc(2026_y / 5 / 1, 1, 0);  // 09:00 in Shanghai

class TimersTest : public TimerStoreTest {
 protected:
  TimersPart& timers() { return Peer::timers(*store); }
  Status tick(system_clock::time_point now) { return timers().startDueSchedules(now); }
  std::int64_t runsOf(const std::string& flow) {
    return count("SELECT COUNT(*) FROM runs WHERE flow = '" + flow + "'");
  }
  std::string lastKey(const std::string& flow) {
    return text("SELECT last_day FROM schedule_runs WHERE flow = '" + flow + "'");
  }
  std::int64_t revision(const std::string& flow) {
    return count("SELECT COALESCE(MAX(revision), 0) FROM workflow_timers WHERE flow = '" + flow +
                 "'");
  }
};

TEST_F(TimersTest, SetTimerChecks) {
  publish("plain", 1, definition("plain"));
  publish("typed", 1, definition("typed", R"("inputs":[{"key":"topic","label":"主题","type":"text"}])"));
  publish("dir", 1, definition("dir", "", "list_directory"));
  ASSERT_TRUE(db().run("INSERT INTO workflows (id, published, draft) VALUES ('draft', 0, 1)"));

  TimerPlan past;
  past.mode = "once";
  past.time = "08:00";
  past.timezone = "Asia/Shanghai";
  past.date = "2026-05-01";
  TimerPlan pausedPast = past;
  pausedPast.paused = true;
  TimerPlan pausedNoInputs = daily("09:00");
  pausedNoInputs.paused = true;
  TimerPlan badMode = daily("09:00");
  badMode.mode = "yearly";

  const struct {
    const char* what;
    std::string flow;
    std::int64_t version, revision;
    TimerPlan plan;
    const Error* kind;  // null: saved
    std::string message;
  } cases[] = {
      {"unknown workflow", "nope", 1, 0, daily("09:00"), &ErrNotFound, ""},
      {"never published", "draft", 1, 0, daily("09:00"), &ErrNotFound, ""},
      {"stale version", "plain", 2, 0, daily("09:00"), &ErrConflict, ""},
      {"stale revision", "plain", 1, 4, daily("09:00"), &ErrConflict, ""},
      {"bad rule", "plain", 1, 0, badMode, &ErrInvalid, "工作流定义无效：请选择定时方式"},
      {"one-digit hour", "plain", 1, 0, daily("9:00"), &ErrInvalid,
       "工作流定义无效：每日运行时间需要使用 24 小时制 HH:MM"},
      {"machine zone", "plain", 1, 0, daily("09:00", "localtime"), &ErrInvalid,
       "工作流定义无效：无法识别每日运行所用的时区"},
      {"once in the past", "plain", 1, 0, past, &ErrInvalid, "工作流定义无效：请选择将来的执行时间"},
      {"inputs missing", "typed", 1, 0, daily("09:00"), &ErrInvalid, ""},
      {"directory step", "dir", 1, 0, daily("09:00"), &ErrInvalid,
       "工作流定义无效：此工作流每次运行都需要现场选择目录"},
      {"paused once in the past", "plain", 1, 0, pausedPast, nullptr, ""},
      {"paused without inputs", "typed", 1, 0, pausedNoInputs, nullptr, ""},
  };
  for (const auto& c : cases) {
    auto st = timers().SetTimer(c.flow, c.version, c.revision, c.plan, kNine);
    if (!c.kind) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().is(*c.kind)) << c.what << ": " << st.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().message(), c.message) << c.what;
    }
  }
  EXPECT_EQ(revision("plain"), 1);
  EXPECT_EQ(revision("typed"), 1);
  // The saved plan keeps its weekdays sorted.
  TimerPlan weekly = daily("09:00");
  weekly.mode = "weekly";
  weekly.weekdays = {5, 1, 3};
  ASSERT_TRUE(timers().SetTimer("plain", 1, 1, weekly, kNine));
  EXPECT_EQ(text("SELECT json_extract(body, '$.weekdays') FROM workflow_timers WHERE flow = 'plain'"),
            "[1,3,5]");
}

TEST_F(TimersTest, TickStartsDueRunsAndSkipsBrokenTimers) {
  publish("a", 1, definition("a"));
  publish("b", 1, definition("b", R"("inputs":[{"key":"topic","label":"主题","type":"text"}])"));
  publish("legacy", 1, definition("legacy", R"("schedule":{"time":"09:00","timezone":"Asia/Shanghai"})"));
  publish("broken", 1, definition("broken"));
  publish("later", 1, definition("later"));
  publish("unfit", 1, definition("unfit"));
  ASSERT_TRUE(timers().SetTimer("a", 1, 0, daily("09:00"), kNine - minutes(5)));
  TimerPlan withTopic = daily("09:00");
  withTopic.inputs["topic"] = json::RawJson{"\"AI\""};
  ASSERT_TRUE(timers().SetTimer("b", 1, 0, withTopic, kNine - minutes(5)));
  ASSERT_TRUE(timers().SetTimer("later", 1, 0, daily("10:00"), kNine - minutes(5)));
  ASSERT_TRUE(timers().SetTimer("unfit", 1, 0, daily("09:00"), kNine - minutes(5)));
  // A row no code path writes any more, and a version published later that needs an input.
  ASSERT_TRUE(db().run("INSERT INTO workflow_timers (flow, revision, anchor, body) "
                       "VALUES ('broken', 1, 0, '{\"mode\":')"));
  publish("unfit", 2, definition("unfit", R"("inputs":[{"key":"x","label":"X","type":"text"}])"));

  ASSERT_TRUE(tick(kNine + std::chrono::seconds(3)));
  settle();
  const struct {
    std::string flow;
    std::int64_t runs;
    std::string key;
  } want[] = {{"a", 1, "2026-05-01"}, {"b", 1, "2026-05-01"}, {"legacy", 1, "2026-05-01"},
              {"broken", 0, ""},      {"later", 0, ""},       {"unfit", 0, ""}};
  for (const auto& w : want) {
    EXPECT_EQ(runsOf(w.flow), w.runs) << w.flow;
    EXPECT_EQ(lastKey(w.flow), w.key) << w.flow;
  }
  EXPECT_EQ(text("SELECT json_extract(body, '$.source') FROM runs WHERE flow = 'b'"), "schedule");
  EXPECT_EQ(text("SELECT json_extract(body, '$.output.topic') FROM runs WHERE flow = 'b'"), "AI");

  // The same minute again (a clock stepped back, a second loop) starts nothing more.
  ASSERT_TRUE(tick(kNine + std::chrono::seconds(40)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 3);

  // The card listing still works and shows the broken timer's problem on its own card.
  auto cards = store->Cards();
  ASSERT_TRUE(cards) << cards.error().message();
  int withIssue = 0;
  for (const auto& c : *cards) {
    if (c.timer.empty()) continue;
    auto t = c.timer.tree();
    ASSERT_TRUE(t);
    const json::Tree* issue = t->find("issue");
    if (c.revision->workflow.id == "broken" || c.revision->workflow.id == "unfit") {
      EXPECT_TRUE(issue && !issue->text.empty()) << c.revision->workflow.id;
      ++withIssue;
    } else {
      EXPECT_EQ(issue, nullptr) << c.revision->workflow.id;
    }
  }
  EXPECT_EQ(withIssue, 2);
}

TEST_F(TimersTest, EditsKeepOrForgetTheLastKey) {
  publish("f", 1, definition("f", R"("inputs":[{"key":"n","label":"N","type":"number","optional":true}])"));
  ASSERT_TRUE(timers().SetTimer("f", 1, 0, daily("09:00"), kNine - minutes(30)));
  const std::int64_t anchor = count("SELECT anchor FROM workflow_timers WHERE flow = 'f'");
  EXPECT_EQ(anchor, minuteNumber(kNine - minutes(30)));
  ASSERT_TRUE(tick(kNine));
  EXPECT_EQ(lastKey("f"), "2026-05-01");

  // Only the inputs change: anchor and last key stay, so 09:00 does not fire again today.
  TimerPlan withN = daily("09:00");
  withN.inputs["n"] = json::RawJson{"2"};
  ASSERT_TRUE(timers().SetTimer("f", 1, 1, withN, kNine + minutes(1)));
  EXPECT_EQ(count("SELECT anchor FROM workflow_timers WHERE flow = 'f'"), anchor);
  EXPECT_EQ(lastKey("f"), "2026-05-01");

  // A new time is a new rule: the last key is forgotten and 09:10 fires the same day.
  ASSERT_TRUE(timers().SetTimer("f", 1, 2, daily("09:10"), kNine + minutes(2)));
  EXPECT_EQ(lastKey("f"), "");
  EXPECT_EQ(count("SELECT anchor FROM workflow_timers WHERE flow = 'f'"),
            minuteNumber(kNine + minutes(2)));
  ASSERT_TRUE(tick(kNine + minutes(10)));
  settle();
  EXPECT_EQ(runsOf("f"), 2);
  EXPECT_EQ(revision("f"), 3);
}

// Drives the loop with a scripted clock: each wait answers with the next scripted time.
TEST_F(TimersTest, LoopLooksAtEachMinuteOnceAndNeverAnOtherOne) {
  publish("every", 1, definition("every"));
  TimerPlan each;
  each.mode = "interval";
  each.minutes = 1;
  const auto start = utc(2026_y / 5 / 1, 0, 0);
  const std::int64_t m0 = minuteNumber(start);
  ASSERT_TRUE(timers().SetTimer("every", 1, 0, each, start));  // due every minute after m0

  // m0+1 at :00; a tick that ran long but ended within its minute (:59); m0+2 after an
  // overrun (:30, no wait); then the computer slept through m0+3 and m0+4.
  std::deque<system_clock::time_point> script = {
      start + minutes(1), start + minutes(1) + std::chrono::seconds(59),
      start + minutes(2) + std::chrono::seconds(30), start + minutes(5) + std::chrono::seconds(1)};
  std::vector<system_clock::time_point> waits;
  system_clock::time_point current = script.front();
  script.pop_front();
  timers().clock = [&] { return current; };
  timers().sleepUntil = [&](const Context&, system_clock::time_point until) {
    waits.push_back(until);
    if (script.empty()) return false;
    current = script.front();
    script.pop_front();
    return true;
  };
  timers().RunSchedules(Context::background());
  settle();

  EXPECT_EQ(runsOf("every"), 3);  // m0+1, m0+2, m0+5
  auto key = [&](std::int64_t m) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "i%016lld", static_cast<long long>(m));
    return std::string(buf);
  };
  EXPECT_EQ(lastKey("every"), key(m0 + 5));
  // Every wait ends at the start of the minute after the one looked at.
  const std::vector<system_clock::time_point> wantWaits = {
      start + minutes(2), start + minutes(2), start + minutes(3), start + minutes(6)};
  EXPECT_EQ(waits, wantWaits);
}

TEST_F(TimersTest, TickUsesOnlyItsOwnMinute) {
  publish("every", 1, definition("every"));
  TimerPlan five;
  five.mode = "interval";
  five.minutes = 5;
  const auto start = utc(2026_y / 5 / 1, 0, 0);
  ASSERT_TRUE(timers().SetTimer("every", 1, 0, five, start));
  // Late in the minute before an occurrence: nothing yet, however close.
  ASSERT_TRUE(tick(start + minutes(4) + std::chrono::milliseconds(59999)));
  EXPECT_EQ(runsOf("every"), 0);
  ASSERT_TRUE(tick(start + minutes(5)));
  ASSERT_TRUE(tick(start + minutes(5) + std::chrono::seconds(59)));
  settle();
  EXPECT_EQ(runsOf("every"), 1);
}

TEST_F(TimersTest, TrashedWorkflowsAndClosedStore) {
  publish("gone", 1, definition("gone"));
  ASSERT_TRUE(timers().SetTimer("gone", 1, 0, daily("09:00"), kNine - minutes(5)));
  ASSERT_TRUE(store->DeleteWorkflow("gone", 1, 0));
  ASSERT_TRUE(tick(kNine));
  EXPECT_EQ(runsOf("gone"), 0);
  store->Close();
  auto st = tick(kNine + minutes(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrConflict));
}

}  // namespace
}  // namespace tw::local
