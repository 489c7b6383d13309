#include "platform/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "../../support/temp_dir.h"
#include "platform/secret_service_vault.h"
#include "secret_service_daemon.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;
using tw::testing::TempDir;
using namespace std::string_literals;

template <class R>
Error errorOf(const R& r) {
  return r ? Error("unexpected success") : r.error();
}

// The behaviour every vault shares, run against each implementation.
struct VaultFactory {
  std::string name;
  std::function<std::shared_ptr<CredentialVault>(const std::string& dir)> make;
  friend void PrintTo(const VaultFactory& f, std::ostream* os) { *os << f.name; }
};

class VaultContract : public ::testing::TestWithParam<VaultFactory> {
 protected:
  void SetUp() override { vault = GetParam().make(dir.path()); }
  // The Secret Service outlives a test: leave nothing behind for the next.
  void TearDown() override {
    for (auto [scope, account] : {std::pair{"s", "a"}, {"s", "b"}, {"t", "a"}}) {
      if (vault->Has(scope, account).value_or(false))
        (void)deleterOf(*vault)->Delete(scope, account);
    }
  }
  TempDir dir;
  std::shared_ptr<CredentialVault> vault;
};

TEST_P(VaultContract, MissingItemsAndRoundTrips) {
  EXPECT_EQ(vault->Has("s", "a").value(), false);
  auto missing = vault->Read("s", "a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrCredentialMissing));

  const std::string secret = "line1\nline2\0with nul"s;
  ASSERT_TRUE(vault->Write("s", "a", "first"));
  ASSERT_TRUE(vault->Write("s", "a", secret));  // replaces
  ASSERT_TRUE(vault->Write("s", "b", "other"));
  ASSERT_TRUE(vault->Write("t", "a", "other scope"));
  EXPECT_EQ(vault->Has("s", "a").value(), true);
  EXPECT_EQ(vault->Read("s", "a").value(), secret);
  EXPECT_EQ(vault->Read("t", "a").value(), "other scope");

  auto* deleter = deleterOf(*vault);
  ASSERT_NE(deleter, nullptr);
  ASSERT_TRUE(deleter->Delete("s", "a"));
  EXPECT_EQ(vault->Has("s", "a").value(), false);
  auto again = deleter->Delete("s", "a");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrCredentialMissing));
  EXPECT_EQ(vault->Read("s", "b").value(), "other");

  auto* authorized = authorizedReaderOf(*vault);
  ASSERT_NE(authorized, nullptr);
  EXPECT_EQ(authorized->ReadAuthorized("s", "b").value(), "other");
}

TEST_P(VaultContract, UnreadableValues) {
  for (const std::string& value : {std::string(), std::string(kMaxVaultValue + 1, 'x')}) {
    ASSERT_TRUE(vault->Write("s", "a", value));
    EXPECT_TRUE(vault->Has("s", "a").value());
    auto read = vault->Read("s", "a");
    ASSERT_FALSE(read) << value.size();
    EXPECT_TRUE(read.error().is(ErrVaultUnavailable));
    EXPECT_FALSE(read.error().is(ErrCredentialMissing));
  }
  ASSERT_TRUE(vault->Write("s", "a", std::string(kMaxVaultValue, 'y')));
  EXPECT_EQ(vault->Read("s", "a").value().size(), kMaxVaultValue);
}

INSTANTIATE_TEST_SUITE_P(
    Vaults, VaultContract,
    ::testing::Values(
        VaultFactory{"memory", [](const std::string&) { return std::make_shared<MemoryVault>(); }},
        VaultFactory{
            "file", [](const std::string& d) { return std::make_shared<FileVault>(d + "/vault"); }},
        VaultFactory{"secret_service",
                     [](const std::string&) {
                       tw::testing::sharedSecretService();
                       return std::make_shared<SecretServiceVault>();
                     }}),
    [](const auto& info) { return info.param.name; });

TEST(MemoryVault, LockedUnavailableAndRefused) {
  MemoryVault v;
  v.put("s", "a", "secret");
  v.setLocked(true);
  std::vector<Error> errors = {errorOf(v.Has("s", "a")), errorOf(v.Read("s", "a")),
                               errorOf(v.Write("s", "a", "x")), errorOf(v.Delete("s", "a"))};
  for (const Error& e : errors) {
    EXPECT_TRUE(e.is(ErrVaultLocked)) << e.message();
    EXPECT_TRUE(e.is(ErrVaultUnavailable));
  }
  EXPECT_EQ(v.peek("s", "a"), "secret");                    // nothing changed while locked
  EXPECT_EQ(v.ReadAuthorized("s", "a").value(), "secret");  // the user's unlock gets through

  const Error cancelled = ErrVaultUnavailable.detail("已取消");
  v.refuseAuthorization(cancelled);
  EXPECT_EQ(errorOf(v.ReadAuthorized("s", "a")), cancelled);
  v.refuseAuthorization(std::nullopt);
  v.setLocked(false);
  v.setUnavailable(true);
  auto unavailable = v.Read("s", "a");
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(unavailable.error().is(ErrVaultUnavailable));
  EXPECT_FALSE(unavailable.error().is(ErrVaultLocked));
  EXPECT_EQ(v.reads(), 2);
  EXPECT_EQ(v.authorizedReads(), 2);
}

TEST(MemoryVault, BasicVaultHidesOptionalOperations) {
  auto inner = std::make_shared<MemoryVault>();
  BasicVault basic(inner);
  ASSERT_TRUE(basic.Write("s", "a", "v"));
  EXPECT_EQ(inner->peek("s", "a"), "v");
  EXPECT_EQ(deleterOf(basic), nullptr);
  EXPECT_EQ(authorizedReaderOf(basic), nullptr);
}

TEST(FileVault, NamesAreEncodedIntoSafeFileNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "%"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"../etc/passwd", "%2E%2E%2Fetc%2Fpasswd"},
      {"workspace master v1", "workspace%20master%20v1"},
      {"A-z_9", "A-z_9"},
      {"中", "%E4%B8%AD"},
      {"100%", "100%25"},
  };
  for (const auto& [name, encoded] : cases) EXPECT_EQ(encodeVaultName(name), encoded) << name;
}

TEST(FileVault, ItemsArePrivateFilesInsideTheRoot) {
  TempDir tmp;
  FileVault v(tmp / "vault");
  ASSERT_TRUE(v.Write("..", "../escape", "secret"));
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  const std::string item = v.itemPath("..", "../escape");
  EXPECT_EQ(item, tmp / "vault/%2E%2E/%2E%2E%2Fescape");
  struct stat st;
  ASSERT_EQ(::stat(item.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "vault/%2E%2E").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "vault").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(v.Write("..", "../escape", "replaced"));
  // Only the item itself: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp / "vault/%2E%2E"))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"%2E%2E%2Fescape"});
}

TEST(FileVault, FailuresAreUnavailableNotMissing) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  FileVault v(tmp / "file");  // the root is a plain file
  auto has = v.Has("s", "a");
  ASSERT_FALSE(has);
  EXPECT_TRUE(has.error().is(ErrVaultUnavailable));
  auto write = v.Write("s", "a", "v");
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().is(ErrVaultUnavailable));
  EXPECT_NE(write.error().message().find("系统凭证存储不可用："), std::string::npos);
}

TEST(FileVault, ForUserLivesInTheConfigFolder) {
  TempDir tmp;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1);
  auto v = FileVault::forUser();
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->root(), tmp / "tarnwheel2-vault");
}

}  // namespace
}  // namespace tw::platform
