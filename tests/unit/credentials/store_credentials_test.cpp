// Credential slots, the master key and sealed secrets through the store, on a temporary
// workspace with an in-memory vault.
#include <gtest/gtest.h>

#include "../../support/temp_dir.h"
#include "../local/store_peer.h"
#include "engine/workflow.h"
#include "local/store.h"

namespace tw::local {
namespace {

using Peer = StoreTestPeer;
using platform::MemoryVault;

const std::string kIntegrity = "系统凭证存储不可用：凭证完整性校验失败";
const std::string kRestore = "系统凭证存储不可用：请使用加密工作区备份恢复主密钥";

CredentialSpec bearer(std::string id, std::string origin = "https://api.example.com") {
  return {std::move(id), "API " + origin, std::move(origin), "Authorization", "bearer", "", ""};
}

template <class R>
Error errorOf(const R& r) {
  return r ? Error("unexpected success") : r.error();
}

class Credentials : public ::testing::Test {
 protected:
  void reopen(std::shared_ptr<platform::CredentialVault> v = nullptr) {
    store.reset();
    auto opened = OpenWithVault(dir.path(), v ? v : vault);
    ASSERT_TRUE(opened) << opened.error().message();
    store = *opened;
  }
  void SetUp() override { reopen(); }
  Db& db() { return Peer::db(*store); }
  std::string scope() { return Peer::keys(*store).scope(); }

  tw::testing::TempDir dir;
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<Store> store;
};

TEST_F(Credentials, DeclaringKeepsTheFirstBindingAndName) {
  auto first = store->EnsureCredential(
      {"api", " My API ", "https://API.Example.com:443/", "X-Key", "raw", "", ""});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(
      json::encode(*first),
      R"({"id":"api","name":"My API","origin":"https://api.example.com","header":"X-Key","scheme":"raw","ready":false})");
  auto again =
      store->EnsureCredential({"api", "Other", "https://api.example.com", "x-key", "raw", "", ""});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->spec.name, "My API");
  for (const CredentialSpec& other :
       {CredentialSpec{"api", "n", "https://api.example.com:8443", "X-Key", "raw", "", ""},
        CredentialSpec{"api", "n", "https://api.example.com", "X-Other", "raw", "", ""},
        CredentialSpec{"api", "n", "https://api.example.com", "X-Key", "bearer", "", ""}}) {
    EXPECT_EQ(errorOf(store->EnsureCredential(other)).message(),
              "状态已变化，请刷新后再试：凭证 ID 已绑定其他服务");
  }

  // Model settings join a slot once, and never after it was filled.
  ASSERT_TRUE(store->EnsureCredential({"llm", "LLM", "", "", "model", "", ""}));
  auto set =
      store->EnsureCredential({"llm", "LLM", "", "", "model", "https://llm.example.com/v1", "m1"});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->spec.model, "m1");
  EXPECT_EQ(errorOf(store->EnsureCredential(
                        {"llm", "LLM", "", "", "model", "https://llm.example.com/v1", "m2"}))
                .message(),
            "状态已变化，请刷新后再试：该凭证已有模型配置，请使用其他凭证 ID");
  auto listed = store->Credentials().value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].spec.id, "llm");  // by name: "LLM" < "My API"
  EXPECT_EQ(listed[0].spec.baseURL, "https://llm.example.com/v1");
}

TEST_F(Credentials, FillingSealsWithANewMasterKey) {
  ASSERT_TRUE(store->EnsureCredential(bearer("api")));
  for (const std::string& bad : {std::string(), std::string(16385, 'k'), std::string("k "),
                                 std::string("k\tk"), std::string("k\nk")}) {
    EXPECT_EQ(errorOf(store->SetCredential("api", bad)).message(),
              "工作流定义无效：密钥应为单行可见 ASCII 字符");
  }
  EXPECT_EQ(vault->size(), 0u);  // refusals made no key and stored nothing
  EXPECT_TRUE(errorOf(store->SetCredential("none", "k")).is(ErrNotFound));
  EXPECT_TRUE(errorOf(store->CredentialValue("api")).is(ErrCredentialMissing));

  ASSERT_TRUE(store->SetCredential("api", std::string(16384, 'k')));
  auto key = vault->peek(scope(), "workspace master v1");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_FALSE(store->WorkspaceUnlocked());  // a new key is kept once it reads back
  EXPECT_TRUE(store->Credentials().value()[0].ready);
  ASSERT_TRUE(store->SetCredential("api", "sk-live-1"));  // replaces, with the same key
  EXPECT_EQ(vault->peek(scope(), "workspace master v1"), key);
  EXPECT_EQ(store->CredentialValue("api").value().secret, "sk-live-1");
  EXPECT_TRUE(store->WorkspaceUnlocked());

  // Only sealed bytes are stored.
  Stmt q = db().prepare("SELECT sealed FROM credential_secrets WHERE id='api'").value();
  ASSERT_TRUE(q.step().value());
  Bytes sealed = q.bytes(0);
  q = Stmt();
  EXPECT_EQ(sealed.size(), std::string("sk-live-1").size() + 28);
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find("sk-live"), std::string::npos);

  // Model slots take settings JSON, matching fixed settings when the slot has them.
  ASSERT_TRUE(
      store->EnsureCredential({"llm", "LLM", "", "", "model", "https://llm.example.com/v1", "m1"}));
  EXPECT_EQ(
      errorOf(store->SetCredential(
                  "llm", R"({"baseURL":"https://llm.example.com/v1","model":"m2","secret":"k"})"))
          .message(),
      "工作流定义无效：提供者或模型与此凭证的配置不符");
  EXPECT_EQ(errorOf(store->SetCredential("llm", "k")).message(),
            "工作流定义无效：请填写提供者的 HTTPS API 地址、模型名称和密钥");
  const std::string settings =
      R"({"baseURL":"https://llm.example.com/v1","model":"m1","secret":"k"})";
  ASSERT_TRUE(store->SetCredential("llm", settings));
  EXPECT_EQ(store->CredentialValue("llm").value().secret, settings);
}

TEST_F(Credentials, SealedValuesOpenOnlyForTheirSlot) {
  ASSERT_TRUE(store->EnsureCredential(bearer("a")));
  ASSERT_TRUE(store->EnsureCredential(bearer("b")));
  ASSERT_TRUE(store->SetCredential("a", "secret-a"));
  ASSERT_TRUE(store->SetCredential("b", "secret-b"));
  // A copy of a's sealed value under b, then one changed byte in a's own row.
  ASSERT_TRUE(
      db().run("UPDATE credential_secrets SET sealed=(SELECT sealed FROM credential_secrets "
               "WHERE id='a') WHERE id='b'"));
  EXPECT_EQ(errorOf(store->CredentialValue("b")).message(), kIntegrity);
  EXPECT_EQ(store->CredentialValue("a").value().secret, "secret-a");
  Bytes sealed;
  {
    Stmt q = db().prepare("SELECT sealed FROM credential_secrets WHERE id='a'").value();
    ASSERT_TRUE(q.step().value());
    sealed = q.bytes(0);
  }
  sealed[12] ^= 1;  // the first ciphertext byte
  ASSERT_TRUE(db().run("UPDATE credential_secrets SET sealed=? WHERE id='a'", sealed));
  EXPECT_EQ(errorOf(store->CredentialValue("a")).message(), kIntegrity);
  // A renamed slot keeps its secret.
  ASSERT_TRUE(db().run("UPDATE credential_slots SET name='renamed' WHERE id='b'"));
  ASSERT_TRUE(store->SetCredential("b", "secret-b"));
  EXPECT_EQ(store->CredentialValue("b").value().secret, "secret-b");
}

TEST_F(Credentials, NoNewKeyWhileSealedSecretsExist) {
  ASSERT_TRUE(store->EnsureCredential(bearer("a")));
  ASSERT_TRUE(store->EnsureCredential(bearer("b")));
  ASSERT_TRUE(store->SetCredential("a", "secret-a"));
  ASSERT_TRUE(vault->Delete(scope(), "workspace master v1"));
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(errorOf(store->SetCredential("b", "secret-b")).message(), kRestore);
  EXPECT_EQ(errorOf(store->AuthorizeCredentials()).message(), kRestore);
  EXPECT_TRUE(errorOf(store->CredentialValue("a")).is(ErrCredentialMissing));
  EXPECT_EQ(vault->size(), 0u);
}

TEST_F(Credentials, AKeyWrittenBeforeItsFirstSecretStillServes) {
  // What a crash right after the key was written leaves: the key, and no sealed row.
  ASSERT_TRUE(store->EnsureCredential(bearer("a")));
  Bytes made = Peer::keys(*store).loadMasterKey(true, false).value();
  const std::string key = *vault->peek(scope(), "workspace master v1");
  ASSERT_NO_FATAL_FAILURE(reopen());
  ASSERT_TRUE(store->SetCredential("a", "secret-a"));
  EXPECT_EQ(*vault->peek(scope(), "workspace master v1"), key);  // the same key, not a new one
  EXPECT_EQ(Peer::keys(*store).loadMasterKey(false, false).value(), made);
  EXPECT_EQ(store->CredentialValue("a").value().secret, "secret-a");
}

TEST_F(Credentials, UnlockThroughTheUsersAuthorization) {
  ASSERT_TRUE(store->EnsureCredential(bearer("a")));
  ASSERT_TRUE(store->AuthorizeCredentials());  // nothing to unlock yet
  ASSERT_TRUE(store->SetCredential("a", "secret-a"));
  ASSERT_NO_FATAL_FAILURE(reopen());
  vault->setLocked(true);
  EXPECT_EQ(errorOf(store->CredentialValue("a")), ErrVaultLocked);
  const Error cancelled = ErrVaultUnavailable.detail("已取消");
  vault->refuseAuthorization(cancelled);
  EXPECT_EQ(errorOf(store->AuthorizeCredentials()), cancelled);
  vault->refuseAuthorization(std::nullopt);
  ASSERT_TRUE(store->AuthorizeCredentials());
  EXPECT_TRUE(store->WorkspaceUnlocked());
  EXPECT_EQ(store->CredentialValue("a").value().secret, "secret-a");  // no vault access now
  store->Close();
  EXPECT_EQ(errorOf(Peer::keys(*store).loadMasterKey(false, false)), ErrVaultUnavailable);
}

// A vault of a fixed kind over a memory vault, and a chooser over two of them.
class KindVault : public MemoryVault {
 public:
  explicit KindVault(std::string_view kind) : kind_(kind) {}
  std::string_view kind() const override { return kind_; }

 private:
  std::string kind_;
};

class Chooser : public platform::CredentialVault, public platform::VaultChooser {
 public:
  Chooser(std::shared_ptr<KindVault> preferred, std::shared_ptr<KindVault> other)
      : preferred_(std::move(preferred)), other_(std::move(other)) {}
  std::string_view kind() const override { return preferred_->kind(); }
  Result<bool> Has(std::string_view s, std::string_view a) override {
    return preferred_->Has(s, a);
  }
  Result<std::string> Read(std::string_view s, std::string_view a) override {
    return preferred_->Read(s, a);
  }
  Status Write(std::string_view s, std::string_view a, std::string_view v) override {
    return preferred_->Write(s, a, v);
  }
  Result<std::shared_ptr<platform::CredentialVault>> vaultOfKind(std::string_view kind) override {
    for (const auto& v : {preferred_, other_})
      if (v->kind() == kind) return std::shared_ptr<platform::CredentialVault>(v);
    return fail(ErrVaultUnavailable);
  }
  std::vector<std::shared_ptr<platform::CredentialVault>> candidates() override {
    return {preferred_, other_};
  }

 private:
  std::shared_ptr<KindVault> preferred_, other_;
};

TEST_F(Credentials, TheKeysVaultIsRecordedAndNeverFlips) {
  auto service = std::make_shared<KindVault>("secret-service");
  auto file = std::make_shared<KindVault>("file");
  ASSERT_NO_FATAL_FAILURE(reopen(std::make_shared<Chooser>(service, file)));
  ASSERT_TRUE(store->EnsureCredential(bearer("a")));
  ASSERT_TRUE(store->EnsureCredential(bearer("b")));
  ASSERT_TRUE(store->SetCredential("a", "secret-a"));
  EXPECT_EQ(Peer::keys(*store).recordedKind().value(), "secret-service");
  EXPECT_EQ(service->size(), 1u);

  // The service is away and the file vault would be chosen for a new workspace: this one
  // still asks the service, and nothing lands in the file vault.
  service->setUnavailable(true);
  ASSERT_NO_FATAL_FAILURE(reopen(std::make_shared<Chooser>(file, service)));
  Error away = errorOf(store->CredentialValue("a"));
  EXPECT_TRUE(away.is(ErrVaultUnavailable) && !away.is(ErrCredentialMissing)) << away.message();
  EXPECT_TRUE(errorOf(store->SetCredential("b", "secret-b")).is(ErrVaultUnavailable));
  EXPECT_EQ(file->size(), 0u);

  // A key from before the record existed is found where it is and recorded there.
  service->setUnavailable(false);
  ASSERT_TRUE(db().run("DELETE FROM workspace_vault"));
  const std::string key = *service->peek(scope(), "workspace master v1");
  file->put(scope(), "workspace master v1", key);
  ASSERT_TRUE(service->Delete(scope(), "workspace master v1"));
  ASSERT_NO_FATAL_FAILURE(reopen(std::make_shared<Chooser>(service, file)));
  EXPECT_EQ(Peer::keys(*store).recordedKind().value(), "file");
  EXPECT_EQ(store->CredentialValue("a").value().secret, "secret-a");
}

TEST_F(Credentials, LegacyItemsMoveIntoSealedRows) {
  ASSERT_TRUE(store->EnsureCredential(bearer("a")));
  ASSERT_TRUE(store->EnsureCredential(bearer("b", "https://b.example.com")));
  // The older layout: no sealed tables, one vault item per credential.
  ASSERT_TRUE(db().exec("DROP TABLE credential_secrets; DROP TABLE credential_legacy;"));
  auto& slots = Peer::slots(*store);
  const std::string scopeA = slots.legacyScope(bearer("a"));
  const std::string scopeB = slots.legacyScope(bearer("b", "https://b.example.com"));
  vault->put(scopeA, "a", "old-a");
  vault->put(scopeB, "b", "old-b");

  // A locked vault leaves the marks, the workspace opens, and the list says why.
  vault->setLocked(true);
  ASSERT_NO_FATAL_FAILURE(reopen());
  EXPECT_EQ(errorOf(store->Credentials()), ErrVaultLocked);
  // Once the vault opens again, the user's unlock moves both and removes the old items.
  vault->setLocked(false);
  ASSERT_TRUE(store->AuthorizeCredentials());
  EXPECT_EQ(store->CredentialValue("a").value().secret, "old-a");
  EXPECT_EQ(store->CredentialValue("b").value().secret, "old-b");
  EXPECT_FALSE(vault->peek(scopeA, "a"));
  EXPECT_FALSE(vault->peek(scopeB, "b"));
  auto listed = store->Credentials().value();
  EXPECT_TRUE(listed[0].ready && listed[1].ready);
}

TEST_F(Credentials, DraftsMayOnlyUseDeclaredFittingSlots) {
  ASSERT_TRUE(store->EnsureCredential(bearer("api")));
  ASSERT_TRUE(store->EnsureCredential({"llm", "LLM", "", "", "model", "", ""}));
  auto draft = [&](const std::string& kind, const std::string& url, const std::string& cred) {
    const std::string target =
        kind == "model_json" ? R"("prompt":"p")" : R"("url":")" + url + R"(")";
    std::string body =
        R"({"id":"w","name":"W","trigger":"manual","nodes":[{"id":"s","name":"s","kind":")" + kind +
        R"(",)" + target + R"(,"credential":")" + cred +
        R"(","next":"e"},{"id":"e","name":"e","kind":"end"}]})";
    auto w = engine::decodeWorkflow(body);
    if (!w) return w.error();
    auto saved = store->Draft(*w);
    return saved ? Error("saved") : saved.error();
  };
  struct Case {
    std::string kind, url, cred, message;
  };
  const std::vector<Case> cases = {
      {"http_json", "https://api.example.com/v1", "api", "saved"},
      {"model_json", "", "llm", "saved"},
      {"http_json", "https://api.example.com/v1", "nope",
       "工作流定义无效：步骤 s 引用的凭证 nope 尚未声明，请先调用 ensure_credential "
       "创建凭证后再保存草稿"},
      {"model_json", "", "api", "工作流定义无效：请选择模型凭证"},
      {"http_json", "https://api.example.com:8443/v1", "api",
       "工作流定义无效：步骤 s 的请求地址必须位于凭证绑定的来源 https://api.example.com"},
      {"http_json", "https://api.example.com/v1", "llm",
       "工作流定义无效：步骤 s 的请求地址必须位于凭证绑定的来源 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(draft(c.kind, c.url, c.cred).message(), c.message) << c.kind << " " << c.cred;
  }
}

}  // namespace
}  // namespace tw::local
