#include <gtest/gtest.h>

#include <chrono>

#include "../../support/temp_dir.h"
#include "../local/store_peer.h"
#include "agent/token_digest.h"
#include "local/store.h"

namespace tw::local {
namespace {

using Peer = StoreTestPeer;

struct Fixture {
  tw::testing::TempDir tmp;
  std::shared_ptr<Store> store;
  Fixture() {
    auto opened = OpenWithVault(tmp.path(), std::make_shared<platform::MemoryVault>());
    EXPECT_TRUE(opened) << opened.error().message();
    store = *opened;
  }
  Db& db() { return Peer::db(*store); }
  std::int64_t count(const std::string& table) {
    auto st = db().prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->int64(0);
  }
  // The stored visit of `client`: seen_at, or -1 without a row.
  std::int64_t seenAt(const std::string& client) {
    auto st = db().prepare("SELECT seen_at FROM agent_visits WHERE client = ?", client);
    EXPECT_TRUE(st);
    if (!st->step().value_or(false)) return -1;
    return st->int64(0);
  }
  void setSeenAt(const std::string& client, std::int64_t at) {
    ASSERT_TRUE(db().run("UPDATE agent_visits SET seen_at = ? WHERE client = ?", at, client));
  }
};

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(AgentTokens, MadeCheckedBoundAndDiscarded) {
  Fixture f;
  auto codex = f.store->CreateClientToken("codex");
  ASSERT_TRUE(codex) << codex.error().message();
  auto plain = f.store->CreateToken();
  ASSERT_TRUE(plain);
  for (const std::string* t : {&*codex, &*plain}) {
    EXPECT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(f.store->HasToken(*t));
  }
  EXPECT_NE(*codex, *plain);
  EXPECT_EQ(f.store->ClientForToken(*codex), "codex");
  EXPECT_EQ(f.store->ClientForToken(*plain), "");

  // Only the digest is stored.
  auto st = f.db().prepare("SELECT digest FROM tokens");
  ASSERT_TRUE(st);
  while (st->step().value_or(false)) {
    Bytes d = st->bytes(0);
    EXPECT_EQ(d.size(), 32u);
    auto want = agent::DigestToken(*codex), other = agent::DigestToken(*plain);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), want.begin()) ||
                std::equal(d.begin(), d.end(), other.begin()));
  }
  st = {};

  for (const std::string& bad : {codex->substr(1), *codex + "0", std::string(64, 'f'),
                                 std::string(), codex->substr(0, 63) + std::string(1, '\0')})
    EXPECT_FALSE(f.store->HasToken(bad)) << bad;

  ASSERT_TRUE(f.store->DiscardToken(*codex));
  EXPECT_FALSE(f.store->HasToken(*codex));
  EXPECT_EQ(f.store->ClientForToken(*codex), "");
  EXPECT_EQ(f.count("token_clients"), 0);
  EXPECT_TRUE(f.store->HasToken(*plain));
}

TEST(AgentTokens, VisitsAreWrittenAtMostEvery30SecondsPerToken) {
  Fixture f;
  std::string first = *f.store->CreateClientToken("cursor");
  std::string second = *f.store->CreateClientToken("cursor");
  const std::int64_t now = unixNow();

  f.store->RecordClientVisit("cursor", first);
  ASSERT_GE(f.seenAt("cursor"), now);
  AgentVisit v = f.store->ClientVisit("cursor");
  EXPECT_TRUE(agent::DigestsEqual(agent::DigestToken(first), v.digest));

  // Ten seconds later with the same token: the stored time stays.
  f.setSeenAt("cursor", now - 10);
  f.store->RecordClientVisit("cursor", first);
  EXPECT_EQ(f.seenAt("cursor"), now - 10);
  // More than thirty: updated.
  f.setSeenAt("cursor", now - 31);
  f.store->RecordClientVisit("cursor", first);
  EXPECT_GE(f.seenAt("cursor"), now);
  // Another token of the same client: at once.
  f.setSeenAt("cursor", now - 5);
  f.store->RecordClientVisit("cursor", second);
  EXPECT_GE(f.seenAt("cursor"), now);
  EXPECT_TRUE(
      agent::DigestsEqual(agent::DigestToken(second), f.store->ClientVisit("cursor").digest));

  // An unknown token, or no client, writes nothing.
  f.store->RecordClientVisit("codex", std::string(64, 'a'));
  f.store->RecordClientVisit("", first);
  EXPECT_EQ(f.seenAt("codex"), -1);
  EXPECT_EQ(f.count("agent_visits"), 1);
  EXPECT_TRUE(f.store->ClientVisit("codex").empty());

  // A stored digest of the wrong length reads as no record.
  ASSERT_TRUE(f.db().run("UPDATE agent_visits SET digest = x'00' WHERE client = 'cursor'"));
  EXPECT_TRUE(f.store->ClientVisit("cursor").empty());
}

TEST(AgentTokens, RevokeForgetsTokensClientsAndVisits) {
  Fixture f;
  std::vector<std::string> tokens;
  for (const char* client : {"codex", "claude", ""}) {
    tokens.push_back(*f.store->CreateClientToken(client));
    if (*client) f.store->RecordClientVisit(client, tokens.back());
    EXPECT_TRUE(f.store->HasToken(tokens.back()));
  }
  EXPECT_EQ(f.count("tokens"), 3);
  EXPECT_EQ(f.count("token_clients"), 2);
  EXPECT_EQ(f.count("agent_visits"), 2);
  ASSERT_TRUE(f.store->Revoke());
  for (const char* table : {"tokens", "token_clients", "agent_visits"})
    EXPECT_EQ(f.count(table), 0) << table;
  for (const auto& t : tokens) EXPECT_FALSE(f.store->HasToken(t));
  std::string fresh = *f.store->CreateToken();
  EXPECT_TRUE(f.store->HasToken(fresh));

  // A closed store accepts no token.
  f.store->Close();
  EXPECT_FALSE(f.store->HasToken(fresh));
}

// Tokens made by an earlier run of the program stay valid after the workspace is opened again.
TEST(AgentTokens, SurviveReopening) {
  tw::testing::TempDir tmp;
  std::string token;
  {
    auto s = OpenWithVault(tmp.path(), std::make_shared<platform::MemoryVault>());
    ASSERT_TRUE(s);
    token = *(*s)->CreateClientToken("gemini");
    (*s)->Close();
  }
  auto s = OpenWithVault(tmp.path(), std::make_shared<platform::MemoryVault>());
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->HasToken(token));
  EXPECT_EQ((*s)->ClientForToken(token), "gemini");
}

}  // namespace
}  // namespace tw::local
