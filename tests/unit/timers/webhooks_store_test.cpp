#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "store_fixture.h"

namespace tw::local {
namespace {

class WebhooksTest : public TimerStoreTest {
 protected:
  std::int64_t runCount() { return count("SELECT COUNT(*) FROM runs"); }
  std::string issue(const std::string& flow, std::int64_t version) {
    auto t = store->IssueWebhook(flow, version);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : std::string();
  }
  void expectAuth(const std::string& flow, const std::string& token, const char* what) {
    auto r = store->FireWebhook(flow, token, "{}", "");
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().is(ErrWebhookAuth)) << what << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), "Webhook 凭证无效或已过期") << what;
  }
};

TEST_F(WebhooksTest, AddressLifecycle) {
  publish("hook", 1, definition("hook"));
  const std::string token = issue("hook", 1);
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto r = store->FireWebhook("hook", token, " {\"b\": 1.50, \"a\": [true]} ", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->source, "webhook");
  EXPECT_EQ(r->version, 1);
  EXPECT_EQ(r->output.text, " {\"b\": 1.50, \"a\": [true]} ");  // unchanged
  auto empty = store->FireWebhook("hook", token, "", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->output.text, "null");

  expectAuth("hook", std::string(64, '0'), "wrong token");
  expectAuth("hook", token.substr(0, 63), "short token");
  expectAuth("other", token, "another workflow");

  // Paused: refused; enabled again: the same address works.
  auto off = store->SetWebhookEnabled("hook", 1, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, "");
  expectAuth("hook", token, "paused");
  auto on = store->SetWebhookEnabled("hook", 1, true);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, "");
  EXPECT_TRUE(store->FireWebhook("hook", token, "1", ""));

  // A newer published version makes the old address stale; enabling issues a new one.
  publish("hook", 2, definition("hook"));
  expectAuth("hook", token, "stale version");
  auto stale = store->SetWebhookEnabled("hook", 1, true);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrConflict));
  auto fresh = store->SetWebhookEnabled("hook", 2, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 64u);
  EXPECT_NE(*fresh, token);
  EXPECT_TRUE(store->FireWebhook("hook", *fresh, "", ""));

  // Trashed (no longer a live workflow): refused like any other bad address.
  settle();
  ASSERT_TRUE(db().run("DELETE FROM workflows WHERE id = 'hook'"));
  expectAuth("hook", *fresh, "trashed");
}

TEST_F(WebhooksTest, RefusedBeforeAnythingIsWritten) {
  publish("dir", 1, definition("dir", "", "list_directory"));
  auto dir = store->IssueWebhook("dir", 1);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().is(ErrConflict));
  auto unpublished = store->IssueWebhook("nope", 1);
  ASSERT_FALSE(unpublished);
  EXPECT_TRUE(unpublished.error().is(ErrConflict));

  publish("typed", 1, definition("typed", R"("inputs":[{"key":"n","label":"N","type":"number"}])"));
  const std::string token = issue("typed", 1);
  const struct {
    const char* body;
    std::string message;
  } bad[] = {
      {"{\"n\":1,\"n\":2}", "工作流定义无效：Webhook 请求需要有效 JSON"},
      {"{\"n\":\"\xFF\"}", "工作流定义无效：Webhook 请求需要有效 JSON"},
      {"{\"n\":1", "工作流定义无效：Webhook 请求需要有效 JSON"},
      {"[1]", "工作流定义无效：触发参数需要 JSON 对象"},
  };
  for (const auto& b : bad) {
    auto r = store->FireWebhook("typed", token, b.body, "event-1");
    ASSERT_FALSE(r) << b.body;
    EXPECT_TRUE(r.error().is(ErrInvalid)) << b.body;
    EXPECT_EQ(r.error().message(), b.message) << b.body;
  }
  EXPECT_EQ(runCount(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_deliveries"), 0);
  auto good = store->FireWebhook("typed", token, "{\"n\":3}", "event-1");
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->output.text, "{\"n\":3}");
}

TEST_F(WebhooksTest, OneRunPerDeliveryKey) {
  publish("hook", 1, definition("hook"));
  const std::string token = issue("hook", 1);
  auto first = store->FireWebhook("hook", token, "{\"id\":7,\"tags\":[\"x\"]}", "evt-1");
  ASSERT_TRUE(first);
  auto again = store->FireWebhook("hook", token, "{ \"tags\":[\"x\"], \"id\":7 }", "evt-1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->id, first->id);
  auto other = store->FireWebhook("hook", token, "{\"id\":8}", "evt-1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrConflict));
  EXPECT_EQ(other.error().message(), "状态已变化，请刷新后再试：同一事件编号已用于不同的请求内容");
  auto second = store->FireWebhook("hook", token, "{\"id\":7,\"tags\":[\"x\"]}", "evt-2");
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);
  auto keyless1 = store->FireWebhook("hook", token, "{}", "");
  auto keyless2 = store->FireWebhook("hook", token, "{}", "");
  ASSERT_TRUE(keyless1 && keyless2);
  EXPECT_NE(keyless1->id, keyless2->id);
  EXPECT_EQ(runCount(), 4);
}

TEST_F(WebhooksTest, ConcurrentDeliveriesWithOneKeyStartOneRun) {
  publish("hook", 1, definition("hook"));
  const std::string token = issue("hook", 1);
  constexpr int kCallers = 50;
  std::vector<std::string> ids(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto r = store->FireWebhook("hook", token, "{\"event\":\"same\"}", "one-key");
      ids[i] = r ? r->id : "error: " + r.error().message();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids.front();
  EXPECT_EQ(runCount(), 1);
}

TEST_F(WebhooksTest, DigestOnlyKeyShowsNoAddress) {
  publish("hook", 1, definition("hook"));
  issue("hook", 1);
  auto shown = store->WebhookToken("hook", 1);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(*shown, "");
  auto stale = store->WebhookToken("hook", 2);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrConflict));
}

}  // namespace
}  // namespace tw::local
