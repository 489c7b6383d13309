#include "platform/secret_service_vault.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>

#include "platform/secret_service_errors.h"
#include "platform/system_vault.h"
#include "secret_service_daemon.h"

namespace tw::platform {
namespace {

template <class R>
Error errorOf(const R& r) {
  return r ? Error("unexpected success") : r.error();
}

const std::string kCancelled = "已取消系统授权。准备好后可以再次解锁。";

// ---- the mapping of Secret Service failures ----

TEST(SecretServiceErrors, ClassifiesGLibErrors) {
  struct Case {
    GQuark domain;
    int code;
    SecretFailure want;
  };
  const std::vector<Case> cases = {
      {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, SecretFailure::Locked},
      {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, SecretFailure::NotFound},
      {SECRET_ERROR, SECRET_ERROR_PROTOCOL, SecretFailure::Other},
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, SecretFailure::NoService},
      {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, SecretFailure::NoService},
      {G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, SecretFailure::NoService},
      {G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED, SecretFailure::NoService},
      {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, SecretFailure::Denied},
      {G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED, SecretFailure::Denied},
      {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, SecretFailure::TimedOut},
      {G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT, SecretFailure::TimedOut},
      {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, SecretFailure::NotFound},
      {G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, SecretFailure::Other},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, SecretFailure::TimedOut},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, SecretFailure::TimedOut},
      {G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, SecretFailure::Denied},
      {G_IO_ERROR, G_IO_ERROR_FAILED, SecretFailure::NoService},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, SecretFailure::NoService},
      {G_FILE_ERROR, G_FILE_ERROR_NOENT, SecretFailure::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifySecretError(g_quark_to_string(c.domain), c.code), c.want)
        << g_quark_to_string(c.domain) << " " << c.code;
  }
}

TEST(SecretServiceErrors, OrdinaryAndAuthorizedMessages) {
  struct Case {
    SecretFailure failure;
    std::string ordinary;    // exact text
    std::string authorized;  // exact text
  };
  const std::string unavailable = "系统凭证存储不可用";
  const std::string locked = ErrVaultLocked.message();
  const std::string missing = ErrCredentialMissing.message();
  const std::vector<Case> cases = {
      {SecretFailure::Locked, locked,
       unavailable + "。系统未允许本次密钥环授权交互。请在已登录的桌面会话中打开 Tarnwheel "
                     "后重试。（Secret Service：d）"},
      {SecretFailure::Denied, locked,
       unavailable + "。系统未通过密钥环授权。请确认「登录」密钥环已解锁，重试并在系统提示中允许 "
                     "Tarnwheel 访问。（Secret Service：d）"},
      {SecretFailure::NotFound, missing, missing},
      {SecretFailure::Dismissed, unavailable + "（Secret Service 授权已取消：d）",
       unavailable + "。" + kCancelled + "（Secret Service：d）"},
      {SecretFailure::TimedOut, unavailable + "（Secret Service 等待超时：d）",
       unavailable + "。系统授权等待超时。准备好后可以再次解锁。（Secret Service：d）"},
      {SecretFailure::NoService,
       unavailable + "（Secret Service 会话总线上没有可用的 Secret Service：d）",
       unavailable + "。系统无法访问默认密钥环。请确认桌面会话中运行着 Secret Service（如 GNOME "
                     "密钥环），并检查「登录」密钥环是否可用。（Secret Service：d）"},
      {SecretFailure::NoDefaultCollection, unavailable + "（Secret Service 没有默认密钥环：d）",
       unavailable + "。系统无法访问默认密钥环。请确认桌面会话中运行着 Secret Service（如 GNOME "
                     "密钥环），并检查「登录」密钥环是否可用。（Secret Service：d）"},
      {SecretFailure::Undecodable, unavailable + "（Secret Service 凭证内容无法读取：d）",
       unavailable + "（Secret Service 凭证内容无法读取：d）"},
      {SecretFailure::Other, unavailable + "（Secret Service 调用失败：d）",
       unavailable + "（Secret Service 调用失败：d）"},
  };
  for (const auto& c : cases) {
    Error ordinary = secretServiceError(c.failure, "d");
    Error authorized = authorizedSecretServiceError(c.failure, "d");
    EXPECT_EQ(ordinary.message(), c.ordinary);
    EXPECT_EQ(authorized.message(), c.authorized);
    // Every failure is one of the shared kinds, so callers decide with one test.
    for (const Error& e : {ordinary, authorized}) {
      EXPECT_TRUE(e.is(ErrVaultUnavailable) || e.is(ErrCredentialMissing)) << e.message();
    }
    EXPECT_EQ(ordinary.is(ErrVaultLocked),
              c.failure == SecretFailure::Locked || c.failure == SecretFailure::Denied);
    EXPECT_FALSE(authorized.is(ErrVaultLocked)) << authorized.message();
  }
}

// ---- against a real gnome-keyring-daemon on a private bus ----

// The items behind one (scope, account), read directly through libsecret.
struct Stored {
  std::string label;
  std::string service;
  int count = 0;
};

Stored stored(std::string_view scope, std::string_view account) {
  Stored out;
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) {
    g_clear_error(&err);
    return out;
  }
  std::string svc = std::string(kVaultServicePrefix) + std::string(scope);
  std::string acc(account);
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), svc.data());
  g_hash_table_insert(attrs, const_cast<char*>("account"), acc.data());
  GList* items =
      secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  g_clear_error(&err);
  out.count = static_cast<int>(g_list_length(items));
  if (items) {
    SecretItem* item = SECRET_ITEM(items->data);
    gchar* label = secret_item_get_label(item);
    out.label = label ? label : "";
    g_free(label);
    GHashTable* got = secret_item_get_attributes(item);
    if (auto* s = static_cast<const char*>(g_hash_table_lookup(got, "service"))) out.service = s;
    g_hash_table_unref(got);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(service);
  return out;
}

bool relabel(std::string_view scope, std::string_view account, const char* label) {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  std::string svc = std::string(kVaultServicePrefix) + std::string(scope);
  std::string acc(account);
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), svc.data());
  g_hash_table_insert(attrs, const_cast<char*>("account"), acc.data());
  GList* items =
      secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  bool done = items && secret_item_set_label_sync(SECRET_ITEM(items->data), label, nullptr, &err);
  g_clear_error(&err);
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(service);
  return done;
}

// Locks the default collection through the service, as a screen lock would.
bool lockDefaultCollection() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  GList* objects = g_list_append(nullptr, collection);
  gint n = secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
  g_clear_error(&err);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  return n == 1;
}

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tw::testing::sharedSecretService().address().empty())
        << "gnome-keyring-daemon did not start";
  }
  SecretServiceVault vault;
};

TEST_F(SecretService, ItemsCarryServiceAccountAndALabelMadeOnce) {
  const std::string scope(64, 'c');
  ASSERT_TRUE(vault.Write(scope, "workspace master v1", "k1"));
  Stored first = stored(scope, "workspace master v1");
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(first.service, "com.tarnwheel2.workflow-credentials." + scope);
  EXPECT_EQ(first.label, "Tarnwheel 2 · workspace master v1");

  // A second write changes the value only: a label the user changed stays.
  ASSERT_TRUE(relabel(scope, "workspace master v1", "renamed by the user"));
  ASSERT_TRUE(vault.Write(scope, "workspace master v1", "k2"));
  Stored second = stored(scope, "workspace master v1");
  EXPECT_EQ(second.count, 1);
  EXPECT_EQ(second.label, "renamed by the user");
  EXPECT_EQ(vault.Read(scope, "workspace master v1").value(), "k2");
  EXPECT_TRUE(vault.Delete(scope, "workspace master v1"));
  EXPECT_EQ(stored(scope, "workspace master v1").count, 0);
}

// Checks inside a child process: each failure is reported on standard error, and the child's
// exit code says whether all held.
struct ChildChecks {
  bool good = true;
  void expect(bool cond, const std::string& what) {
    if (!cond) {
      std::fprintf(stderr, "check failed: %s\n", what.c_str());
      good = false;
    }
  }
};

// Runs in a fresh process with a daemon of its own: the collection stays locked afterwards.
void lockedScenario() {
  tw::testing::SecretServiceDaemon daemon;
  ChildChecks c;
  c.expect(!daemon.start().empty(), "daemon started");
  SecretServiceVault vault;
  const std::string scope(64, 'd');
  c.expect(vault.Write(scope, "a", "secret").has_value(), "write before locking");
  c.expect(lockDefaultCollection(), "lock");

  // Whether the item exists is still known; its value is not, and nothing changes.
  auto has = vault.Has(scope, "a");
  c.expect(has && *has, "Has while locked: " + errorOf(has).message());
  auto hasNot = vault.Has(scope, "none");
  c.expect(hasNot && !*hasNot, "Has of a missing item while locked");
  for (const Error& e :
       {errorOf(vault.Read(scope, "a")), errorOf(vault.Write(scope, "a", "x")),
        errorOf(vault.Write(scope, "new", "x")), errorOf(vault.Delete(scope, "a"))}) {
    c.expect(e == ErrVaultLocked, "locked: " + e.message());
  }
  c.expect(errorOf(vault.Read(scope, "none")).is(ErrCredentialMissing), "missing while locked");

  // Without a display the service's unlock prompt cannot be shown and comes back dismissed.
  Error dismissed = errorOf(vault.ReadAuthorized(scope, "a"));
  c.expect(dismissed.is(ErrVaultUnavailable) && !dismissed.is(ErrVaultLocked) &&
               dismissed.message().find("系统凭证存储不可用。" + kCancelled) != std::string::npos,
           "dismissed: " + dismissed.message());

  // A prompt that outlives the time-out.
  SecretServiceVault impatient(std::chrono::milliseconds(0));
  Error late = errorOf(impatient.ReadAuthorized(scope, "a"));
  c.expect(late.message().find("系统授权等待超时") != std::string::npos, "late: " + late.message());
  c.expect(stored(scope, "a").count == 1, "the item is still there");
  std::fflush(stderr);
  std::exit(c.good ? 0 : 1);
}

TEST(SecretServiceLocked, NeverPromptsExceptWhenAuthorized) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lockedScenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SecretService, SystemVaultPrefersTheServiceAndKeepsRecordedKinds) {
  auto system = SystemVault::forUser();
  ASSERT_TRUE(system);
  EXPECT_EQ((*system)->kind(), kVaultKindSecretService);
  EXPECT_EQ((*(*system)->vaultOfKind("secret-service"))->kind(), kVaultKindSecretService);
  EXPECT_EQ((*(*system)->vaultOfKind("file"))->kind(), kVaultKindFile);
  auto unknown = (*system)->vaultOfKind("keychain");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrVaultUnavailable));
  auto candidates = (*system)->candidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0]->kind(), kVaultKindSecretService);
}

// Without a session bus every call fails at once as "unavailable", never as locked or missing,
// and a new workspace's key would go to the file vault. Run in a fresh process: GLib keeps the
// bus connection it once made.
void withoutService() {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  tw::testing::TempDir run;
  ::setenv("XDG_RUNTIME_DIR", run.path().c_str(), 1);
  SecretServiceVault vault;
  bool good = !vault.available();
  for (const Error& e : {errorOf(vault.Has("s", "a")), errorOf(vault.Read("s", "a")),
                         errorOf(vault.Write("s", "a", "v")), errorOf(vault.Delete("s", "a"))}) {
    good = good && e.is(ErrVaultUnavailable) && !e.is(ErrVaultLocked) &&
           e.message().starts_with(
               "系统凭证存储不可用（Secret Service 会话总线上没有可用的 Secret Service");
  }
  Error authorized = errorOf(vault.ReadAuthorized("s", "a"));
  good = good && authorized.message().starts_with("系统凭证存储不可用。系统无法访问默认密钥环。");
  tw::testing::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  auto system = SystemVault::forUser();
  good = good && system && (*system)->kind() == kVaultKindFile;
  std::exit(good ? 0 : 1);
}

TEST(SecretServiceAbsent, EveryCallIsUnavailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(withoutService(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tw::platform
