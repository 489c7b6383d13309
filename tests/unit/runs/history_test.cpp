#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "runs_fixture.h"

namespace tw::local {
namespace {

// A workflow whose runs wait for a credential: runs are created without workers.
const char* const kWaiting = R"({"id":"flow","name":"w","trigger":"manual",
  "nodes":[{"id":"a","name":"a","kind":"http_json","url":"https://api.example.com/x",
            "credential":"gh","next":"e"},{"id":"e","name":"e","kind":"end"}]})";

// A workflow whose first step fails, with every input type.
const char* const kEntry = R"({"id":"entry","name":"e","trigger":"manual",
  "inputs":[{"key":"city","label":"城市","type":"text"},
            {"key":"n","label":"数","type":"number","optional":true},
            {"key":"doc","label":"文件","type":"file","optional":true,"readAs":"text"}],
  "nodes":[{"id":"first","name":"f","kind":"code","code":"function run(i){return i}","next":"second"},
           {"id":"second","name":"s","kind":"code","code":"function run(i){return i}","next":"done"},
           {"id":"done","name":"d","kind":"end"}]})";

class HistoryTest : public StoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openStore());
    // "first" fails until told otherwise; "second" fails when failSecond is set.
    StepEngine& e = Peer::stepEngine(*store);
    e.execute = [this](const Context&, const std::string&, const json::RawJson& in,
                       const engine::Node& node) -> Result<StepDone> {
      if (node.id == "first" && failFirst) return fail("第一步出错");
      if (node.id == "second" && failSecond) return fail("第二步出错");
      return StepDone{in, node.next};
    };
  }

  std::vector<std::string> startWaiting(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto r = store->Start("flow");
      EXPECT_TRUE(r);
      if (r) ids.push_back(r->id);
    }
    return ids;
  }

  ManualStart entryStart(const std::string& city) {
    ManualStart s;
    s.inputs["city"] = json::RawJson{json::quote(city)};
    s.inputs["n"] = json::RawJson{"1.50"};
    s.inputs["doc"] = json::RawJson{R"({"name":"a.txt","dataBase64":"aGk="})"};
    return s;
  }

  std::atomic<bool> failFirst{true};
  std::atomic<bool> failSecond{false};
};

TEST_F(HistoryTest, PagesStayStableUnderTheirAnchor) {
  publishNamingCredentials("flow", 1, kWaiting);
  auto ids = startWaiting(41);

  struct Case {
    std::int64_t asked, page, count;
    const std::string* first;  // newest run listed
  };
  const Case cases[] = {
      {1, 1, 20, &ids[40]},
      {2, 2, 20, &ids[20]},
      {3, 3, 1, &ids[0]},
      {5, 3, 1, &ids[0]},  // beyond the last page: the last page
  };
  std::int64_t anchor = 0;
  for (const auto& c : cases) {
    auto page = store->History("flow", c.asked, 0);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->page, c.page);
    EXPECT_EQ(page->pages, 3);
    EXPECT_EQ(page->total, 41);
    ASSERT_EQ(static_cast<std::int64_t>(page->runs.size()), c.count);
    EXPECT_EQ(page->runs.front().id, *c.first);
    EXPECT_EQ(page->runs.front().status, "waiting_credentials");
    EXPECT_EQ(page->runs.front().note, "需要填写工作流凭证，补齐后可继续本次运行。");
    EXPECT_EQ(page->runs.front().version, 1);
    anchor = page->anchor;
  }

  // New runs do not shift the pages of an earlier anchor.
  startWaiting(3);
  auto later = store->History("flow", 3, anchor);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->total, 41);
  EXPECT_EQ(later->anchor, anchor);
  ASSERT_EQ(later->runs.size(), 1u);
  EXPECT_EQ(later->runs.front().id, ids[0]);
  auto fresh = store->History("flow", 1, 0);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->total, 44);

  EXPECT_TRUE(store->History("flow", 0, 0).error().is(ErrInvalid));
  EXPECT_TRUE(store->History("flow", 1, -1).error().is(ErrInvalid));
  EXPECT_TRUE(store->History("nope", 1, 0).error().is(ErrNotFound));

  publishNamingCredentials("empty", 1, kWaiting);
  auto none = store->History("empty", 4, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->page, 1);
  EXPECT_EQ(none->pages, 0);
  EXPECT_EQ(json::encode(*none), R"({"page":1,"pages":0,"total":0,"anchor":0,"runs":[]})");
}

TEST_F(HistoryTest, NoteIsTheErrorElseTheLastLogMessage) {
  publish("entry", 1, kEntry);
  failFirst = false;
  auto ok = store->StartManual("entry", entryStart("a"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(waitIdle(ok->id).status, "succeeded");
  auto page = store->History("entry", 1, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->runs.size(), 1u);
  EXPECT_EQ(page->runs[0].note, "流程执行完成");
}

TEST_F(HistoryTest, AttentionListAndDismissal) {
  publishNamingCredentials("flow", 1, kWaiting);
  auto ids = startWaiting(3);
  // A long note: cut in the list, whole in the history.
  std::string longNote;
  for (int i = 0; i < 310; ++i) longNote += "长";
  {
    auto r = Peer::run(*store, ids[0]);
    ASSERT_TRUE(r);
    r->error = longNote;
    std::string body = json::encode(*r);
    ASSERT_TRUE(Peer::db(*store).run("UPDATE runs SET body = ? WHERE id = ?",
                                     std::string_view(body), r->id));
  }
  auto pending = store->PendingRuns("flow");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_EQ((*pending)[0].id, ids[2]);
  EXPECT_EQ((*pending)[0].flow, "flow");
  EXPECT_EQ((*pending)[2].note, longNote.substr(0, 300 * 3));
  auto history = store->History("flow", 1, 0);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->runs[2].note, longNote);

  // Refused lists change nothing.
  EXPECT_TRUE(store->IgnorePendingRuns({}).error().is(ErrInvalid));
  const std::vector<PendingRunSummary> p = *pending;
  std::vector<PendingRunSelection> badStatus = {{p[0].id, p[0].status, p[0].updatedAt},
                                                {p[1].id, "running", p[1].updatedAt}};
  EXPECT_TRUE(store->IgnorePendingRuns(badStatus).error().is(ErrInvalid));
  std::vector<PendingRunSelection> noStamp = {{p[0].id, p[0].status, ""}};
  EXPECT_TRUE(store->IgnorePendingRuns(noStamp).error().is(ErrInvalid));
  EXPECT_EQ(store->PendingRuns("flow")->size(), 3u);

  // The run whose status changed in between is skipped and not counted.
  ASSERT_TRUE(store->Stop(p[1].id, "waiting_credentials"));
  const auto gen = store->Generation();
  auto dismissed = store->IgnorePendingRuns(
      {{p[0].id, p[0].status, p[0].updatedAt}, {p[1].id, p[1].status, p[1].updatedAt}});
  ASSERT_TRUE(dismissed) << dismissed.error().message();
  EXPECT_EQ(*dismissed, 1);
  EXPECT_GT(store->Generation(), gen);
  // Again: already dismissed, nothing changes.
  EXPECT_EQ(*store->IgnorePendingRuns({{p[0].id, p[0].status, p[0].updatedAt}}), 0);

  pending = store->PendingRuns("flow");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].id, ids[0]);
  auto dismissedRun = Peer::run(*store, ids[2]);
  ASSERT_TRUE(dismissedRun);
  EXPECT_TRUE(dismissedRun->ignored);
  EXPECT_EQ(dismissedRun->updatedAt, p[0].updatedAt);  // dismissal keeps the token
  history = store->History("flow", 1, 0);
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->runs[0].ignored);
  {
    auto st = Peer::db(*store).prepare("SELECT body FROM runs WHERE id = ?", ids[2]);
    ASSERT_TRUE(st && *st->step());
    const std::string body = st->text(0);
    EXPECT_EQ(body.rfind(R"({"ignored":true,"missingCredentials":["gh"],)", 0), 0u) << body;
  }

  // Resuming clears the mark.
  auto resumed = store->Resume(ids[2]);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(resumed->ignored);
}

TEST_F(HistoryTest, ManualInputsAreRememberedForThePublishedVersion) {
  publish("entry", 1, kEntry);
  auto r = store->StartManual("entry", entryStart("北京"));
  ASSERT_TRUE(r) << r.error().message();
  waitIdle(r->id);
  auto defaults = store->ManualDefaults("entry", 1);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->text, R"({"city":"北京","n":1.50})");  // no file, lexemes kept
  EXPECT_EQ(store->ManualDefaults("entry", 2)->text, "{}");
  EXPECT_EQ(store->ManualDefaults("nope", 1)->text, "{}");

  publish("entry", 2, kEntry);
  EXPECT_EQ(store->ManualDefaults("entry", 1)->text, "{}");
  EXPECT_EQ(store->ManualDefaults("entry", 2)->text, "{}");
}

TEST_F(HistoryTest, RetryWithNewInputsAtTheFirstStep) {
  publish("entry", 1, kEntry);
  auto started = store->StartManual("entry", entryStart("旧"));
  ASSERT_TRUE(started);
  RunRecord r = waitIdle(started->id);
  ASSERT_EQ(r.status, "failed");

  auto options = store->RetryOptions(r.id);
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->definition.version, 1);
  EXPECT_EQ(options->definition.workflow.id, "entry");
  EXPECT_EQ(json::encode(options->values), R"({"city":"旧","n":1.50})");  // never the file

  // A stale view is refused; nothing changes.
  EXPECT_TRUE(store->RetryWithInputs(r.id, "2000-01-01T00:00:00Z", entryStart("新"))
                  .error()
                  .is(ErrConflict));
  auto badInput = store->RetryWithInputs(r.id, r.updatedAt, entryStart(" "));
  ASSERT_FALSE(badInput);
  EXPECT_TRUE(badInput.error().is(ErrInvalid));

  failFirst = false;
  failSecond = true;
  auto retried = store->RetryWithInputs(r.id, r.updatedAt, entryStart("新"));
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->id, r.id);
  r = waitIdle(r.id);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.current, "second");
  ASSERT_EQ(r.steps.size(), 3u);
  auto out = store->StepOutput(r.id, "first");
  ASSERT_TRUE(out);
  EXPECT_NE(out->text.find(R"("city":"新")"), std::string::npos);
  EXPECT_EQ(store->ManualDefaults("entry", 1)->text, R"({"city":"新","n":1.50})");

  // Failed at a later step: no new inputs any more.
  EXPECT_TRUE(store->RetryOptions(r.id).error().is(ErrConflict));
  EXPECT_TRUE(store->RetryWithInputs(r.id, r.updatedAt, entryStart("x")).error().is(ErrConflict));

  // A revision without inputs and without a directory step takes no new inputs.
  publish("bare", 1, R"({"id":"bare","name":"b","trigger":"manual",
    "nodes":[{"id":"first","name":"f","kind":"code","code":"function run(i){return i}","next":"e"},
             {"id":"e","name":"e","kind":"end"}]})");
  failFirst = true;
  auto bare = store->Start("bare");
  ASSERT_TRUE(bare);
  RunRecord b = waitIdle(bare->id);
  ASSERT_EQ(b.status, "failed");
  EXPECT_TRUE(store->RetryWithInputs(b.id, b.updatedAt, ManualStart{}).error().is(ErrInvalid));
}

}  // namespace
}  // namespace tw::local
