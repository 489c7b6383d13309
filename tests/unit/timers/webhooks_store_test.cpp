#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "local/webhook_body.h"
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

TEST_F(WebhooksTest, AddressShownAgainFromItsSealedToken) {
  publish("hook", 1, definition("hook"));
  publish("other", 1, definition("other"));
  // The first webhook makes the master key; a key just made is not yet kept in the session.
  EXPECT_EQ(vault->size(), 0u);
  const std::string token = issue("hook", 1);
  EXPECT_TRUE(vault->peek(Peer::vaultScope(*store), kMasterKeyAccount));
  EXPECT_FALSE(store->WorkspaceUnlocked());

  auto shown = store->WebhookToken("hook", 1);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(*shown, token);
  EXPECT_TRUE(store->WorkspaceUnlocked());
  // Stored sealed: the nonce, the token's bytes under the key, the tag; never the token itself.
  const std::string sealed = text("SELECT hex(sealed) FROM webhook_secrets WHERE flow = 'hook'");
  EXPECT_EQ(sealed.size(), 2 * (64 + kSealOverhead));
  EXPECT_EQ(count("SELECT instr(sealed, CAST('" + token + "' AS BLOB)) FROM webhook_secrets"), 0);

  // Enabling for the first time issues and shows too; pausing keeps the address.
  auto enabled = store->SetWebhookEnabled("other", 1, true);
  ASSERT_TRUE(enabled);
  ASSERT_EQ(enabled->size(), 64u);
  ASSERT_TRUE(store->SetWebhookEnabled("other", 1, false));
  auto paused = store->WebhookToken("other", 1);
  ASSERT_TRUE(paused);
  EXPECT_EQ(*paused, *enabled);

  // A re-issued token replaces the sealed one.
  const std::string again = issue("hook", 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_secrets WHERE flow = 'hook'"), 1);
  auto reshown = store->WebhookToken("hook", 1);
  ASSERT_TRUE(reshown);
  EXPECT_EQ(*reshown, again);
  EXPECT_NE(again, token);
}

TEST_F(WebhooksTest, SealedTokenOpensOnlyWhereItWasIssued) {
  // Each case spoils the stored token of "hook" in one way; showing it must then fail and say
  // so, while deliveries keep being checked against the digest alone.
  auto flipByte = [this] {
    Bytes sealed;
    {
      auto st = db().prepare("SELECT sealed FROM webhook_secrets WHERE flow = 'hook'");
      ASSERT_TRUE(st && *st->step());
      sealed = st->bytes(0);
    }
    sealed[20] ^= 1;
    ASSERT_TRUE(db().run("UPDATE webhook_secrets SET sealed = ? WHERE flow = 'hook'", sealed));
  };
  auto sql = [this](const char* statement) {
    return [this, statement] { ASSERT_TRUE(db().run(statement)); };
  };
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a changed byte", flipByte},
      {"sealed for another workflow",
       sql("UPDATE webhook_secrets SET sealed = "
           "(SELECT sealed FROM webhook_secrets WHERE flow = 'other') WHERE flow = 'hook'")},
      {"truncated", sql("UPDATE webhook_secrets SET sealed = x'0011' WHERE flow = 'hook'")},
      {"another token's digest",
       sql("UPDATE webhook_keys SET digest = (SELECT digest FROM webhook_keys WHERE flow = "
           "'other') WHERE flow = 'hook'")},
  };
  publish("other", 1, definition("other"));
  issue("other", 1);
  publish("hook", 1, definition("hook"));
  for (const auto& [what, spoil] : cases) {
    issue("hook", 1);
    spoil();
    auto shown = store->WebhookToken("hook", 1);
    ASSERT_FALSE(shown) << what;
    EXPECT_EQ(shown.error().message(), "Webhook 地址完整性校验失败") << what;
  }

  // The version is bound too: the same sealed bytes under a later version do not open.
  publish("moved", 1, definition("moved"));
  issue("moved", 1);
  publish("moved", 2, definition("moved"));
  ASSERT_TRUE(db().run("UPDATE webhook_keys SET version = 2 WHERE flow = 'moved'"));
  auto moved = store->WebhookToken("moved", 2);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "Webhook 地址完整性校验失败");
}

TEST_F(WebhooksTest, MasterKeyOutOfReach) {
  publish("hook", 1, definition("hook"));
  publish("next", 1, definition("next"));
  const std::string token = issue("hook", 1);

  // Lost key with sealed rows present: no new key that could never open them.
  ASSERT_TRUE(vault->Delete(Peer::vaultScope(*store), kMasterKeyAccount));
  auto refused = store->IssueWebhook("next", 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrVaultUnavailable));
  EXPECT_EQ(refused.error().message(), "系统凭证存储不可用：请使用加密工作区备份恢复主密钥");
  auto missing = store->WebhookToken("hook", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrCredentialMissing));
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_keys WHERE flow = 'next'"), 0);
  // Deliveries need only the digest.
  EXPECT_TRUE(store->FireWebhook("hook", token, "{}", ""));

  // A vault that cannot be reached: the refusal names it and nothing is written.
  vault->setUnavailable(true);
  auto away = store->IssueWebhook("next", 1);
  ASSERT_FALSE(away);
  EXPECT_TRUE(away.error().is(ErrVaultUnavailable)) << away.error().message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM webhook_keys WHERE flow = 'next'"), 0);
}

TEST_F(WebhooksTest, DigestOnlyKeyShowsNoAddressButTakesCalls) {
  // A key kept as its digest alone (issued before tokens were sealed).
  publish("hook", 1, definition("hook"));
  const std::string token(64, 'a');
  const Digest digest = sha256(token);
  ASSERT_TRUE(db().run("INSERT INTO webhook_keys (flow, version, digest) VALUES ('hook', 1, ?)",
                       BlobRef{digest.data(), digest.size()}));
  auto shown = store->WebhookToken("hook", 1);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(*shown, "");
  EXPECT_TRUE(store->FireWebhook("hook", token, "{}", ""));
  EXPECT_EQ(vault->size(), 0u);  // showing and calling never made a key
  auto stale = store->WebhookToken("hook", 2);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrConflict));
}

}  // namespace
}  // namespace tw::local
