// The workspace restore: a round trip into a new workspace folder with its secrets, the switch of
// the pointer file, and a table of damaged or foreign backups that leave everything as it was.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../support/temp_dir.h"
#include "../local/store_peer.h"
#include "engine/inputs.h"
#include "local/backup.h"
#include "local/store.h"
#include "local/webhooks.h"

namespace tw::local {
namespace {

namespace fs = std::filesystem;
constexpr int kTestWorkFactor = 10;
const std::string kPassword = "backup password";
const CredentialSpec kSlot{"api", "API", "https://api.example.com", "X-Key", "raw", "", ""};

age::Source sourceOf(const std::string& data) {
  auto pos = std::make_shared<std::size_t>(0);
  return [&data, pos](std::span<std::uint8_t> out) -> Result<std::size_t> {
    std::size_t n = std::min(out.size(), data.size() - *pos);
    std::memcpy(out.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const Bytes& b) {
  return tw::engine::encodeBase64({reinterpret_cast<const char*>(b.data()), b.size()});
}

// An encrypted backup built entry by entry with the program's own writers.
std::string backupOf(const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::string& password = kPassword) {
  std::string out;
  auto enc = age::Encryptor::begin(
      password,
      [&](std::span<const std::uint8_t> b) {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return ok();
      },
      kTestWorkFactor);
  EXPECT_TRUE(enc);
  auto tar = TarWriter::open([&](std::span<const std::uint8_t> b) { return (*enc)->write(b); });
  EXPECT_TRUE(tar);
  for (const auto& [name, content] : entries) EXPECT_TRUE(tarData(**tar, name, content));
  EXPECT_TRUE((*tar)->close());
  EXPECT_TRUE((*enc)->finish());
  return out;
}

Bytes randomKey(std::uint8_t fill) {
  return Bytes(32, fill);
}

std::string header(const Bytes& key) {
  return key.empty() ? R"({"Version":1,"Key":null})"
                     : R"({"Version":1,"Key":")" + base64(key) + "\"}";
}

// The records of one sealed credential under `key`.
std::vector<std::pair<std::string, std::string>> sealedSlot(const Bytes& key) {
  auto cipher = credentialCipher(key);
  EXPECT_TRUE(cipher);
  auto sealed = cipher->seal("s3cret-value",
                             secretContext(kSlot.id, kSlot.name, kSlot.origin, kSlot.header,
                                           kSlot.scheme, "", ""));
  EXPECT_TRUE(sealed);
  return {
      {"records/credential_slots",
       R"([{"t":"api"},{"t":"API"},{"t":"https://api.example.com"},{"t":"X-Key"},{"t":"raw"}])"},
      {"records/credential_secrets", R"([{"t":"api"},{"b":")" + base64(*sealed) + "\"}]"},
  };
}

struct BackupImport : ::testing::Test {
  testing::TempDir dir;
  std::string base;
  std::shared_ptr<platform::MemoryVault> vault = std::make_shared<platform::MemoryVault>();
  std::shared_ptr<Store> store;
  void SetUp() override {
    base = dir / "base";
    auto s = OpenWithVault(base, vault);
    ASSERT_TRUE(s) << s.error().message();
    store = *s;
  }
  Result<std::string> exportNow() {
    std::string out;
    TRY_STATUS(store->ExportWorkspace(
        [&](std::span<const std::uint8_t> b) {
          out.append(reinterpret_cast<const char*>(b.data()), b.size());
          return ok();
        },
        kPassword, kTestWorkFactor));
    return out;
  }
  Status importNow(const std::string& file, const std::string& password = kPassword) {
    return store->ImportWorkspace(base, sourceOf(file), password);
  }
  std::size_t restoredFolders() {
    std::error_code ec;
    if (!fs::exists(base + "/workspaces")) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(base + "/workspaces", ec),
                                                  fs::directory_iterator()));
  }
};

TEST_F(BackupImport, RoundTripCarriesSecretsAndFilesAndSwitchesThePointer) {
  ASSERT_TRUE(store->EnsureCredential(kSlot));
  ASSERT_TRUE(store->SetCredential("api", "s3cret-value"));
  fs::create_directories(store->Folder + "/notes");
  std::ofstream(store->Folder + "/notes/a.md") << "# kept";
  std::ofstream(store->Folder + "/inventory.json") << "{\"mine\":true}";
  const std::size_t vaultItems = vault->size();
  auto file = exportNow();
  ASSERT_TRUE(file) << file.error().message();

  auto imported = importNow(*file);
  ASSERT_TRUE(imported) << imported.error().message();

  // The pointer names the one new folder; the old workspace's files are untouched.
  const std::string pointer = readFile(base + "/active-workspace");
  ASSERT_EQ(pointer.size(), 64u);
  ASSERT_EQ(restoredFolders(), 1u);
  EXPECT_TRUE(fs::is_directory(base + "/workspaces/" + pointer));
  auto active = ActiveWorkspace(base);
  ASSERT_TRUE(active);
  EXPECT_EQ(*active, base + "/workspaces/" + pointer);
  EXPECT_EQ(readFile(store->Folder + "/inventory.json"), "{\"mine\":true}");
  EXPECT_EQ(vault->size(), vaultItems + 1);  // the new workspace's own key item

  // The current store refuses further transfers until the program restarts.
  EXPECT_TRUE(StoreTestPeer::closed(*store));
  auto again = importNow(*file);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "状态已变化，请刷新后再试：请等当前运行结束后再切换工作区");
  auto exported = exportNow();
  ASSERT_FALSE(exported);
  EXPECT_TRUE(exported.error().is(ErrConflict));
  store->Close();

  // The restored workspace opens, its secret opens with its own key, its files are the backup's.
  auto reopened = OpenWithVault(*active, vault);
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto secret = (*reopened)->CredentialValue("api");
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(secret->secret, "s3cret-value");
  EXPECT_EQ(readFile((*reopened)->Folder + "/notes/a.md"), "# kept");
  EXPECT_EQ(readFile((*reopened)->Folder + "/inventory.json"), "{\"mine\":true}");
  auto cards = (*reopened)->Cards();
  ASSERT_TRUE(cards);
  EXPECT_EQ(cards->size(), 1u);  // the backup's sample workflow, not a second seeded one
  struct stat st {};
  ASSERT_EQ(::stat((*reopened)->Folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(((*reopened)->Folder + "/notes/a.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BackupImport, SealedWebhookTokensTravelWithTheKey) {
  const Bytes key = randomKey(7);
  auto sealed = sealWebhookSecret(key, "inventory", 1, "tok");
  ASSERT_TRUE(sealed);
  Bytes digest(32);
  ::SHA256(reinterpret_cast<const unsigned char*>("tok"), 3, digest.data());
  auto file = backupOf({
      {std::string(kHeaderEntry), header(key)},
      {"records/webhook_secrets", R"([{"t":"inventory"},{"b":")" + base64(*sealed) + "\"}]"},
      {"records/webhook_keys", R"([{"t":"inventory"},{"n":1},{"b":")" + base64(digest) + "\"}]"},
  });
  auto r = importNow(file);
  ASSERT_TRUE(r) << r.error().message();
  store->Close();
  auto active = ActiveWorkspace(base);
  ASSERT_TRUE(active);
  auto reopened = OpenWithVault(*active, vault);
  ASSERT_TRUE(reopened);
  auto loaded = StoreTestPeer::keys(**reopened).loadMasterKey(false, false);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, key);
}

TEST_F(BackupImport, DamagedOrForeignBackupsChangeNothing) {
  ASSERT_TRUE(store->EnsureCredential(kSlot));
  ASSERT_TRUE(store->SetCredential("api", "s3cret-value"));
  // Large enough for several payload chunks, so damage can sit behind the first one.
  std::ofstream(store->Folder + "/big.bin") << std::string(200000, 'b');
  auto good = exportNow();
  ASSERT_TRUE(good) << good.error().message();
  const std::size_t vaultItems = vault->size();
  const std::string bad = "工作流定义无效：密码错误或备份文件损坏";
  const std::string broken = "恢复工作区失败：" + bad;

  auto flipped = [&](std::size_t at) {
    std::string f = *good;
    f[at] = static_cast<char>(f[at] ^ 0x01);
    return f;
  };
  std::string factor19 = *good;
  {
    std::size_t line = factor19.find("-> scrypt ");
    std::size_t end = factor19.find('\n', line);
    factor19.replace(end - 2, 2, "19");
  }
  const std::size_t payload = good->find("\n---") + 49;  // after the header MAC line
  const Bytes key = randomKey(1);
  const Bytes other = randomKey(2);
  auto withKey = [&](const Bytes& k, std::vector<std::pair<std::string, std::string>> records) {
    records.insert(records.begin(), {std::string(kHeaderEntry), header(k)});
    return backupOf(records);
  };
  std::string junk;
  {
    auto enc = age::Encryptor::begin(
        kPassword,
        [&](std::span<const std::uint8_t> b) {
          junk.append(reinterpret_cast<const char*>(b.data()), b.size());
          return ok();
        },
        kTestWorkFactor);
    ASSERT_TRUE(enc);
    const std::string text(2048, 'j');
    ASSERT_TRUE((*enc)->write(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    ASSERT_TRUE((*enc)->finish());
  }
  Bytes digest(32);
  ::SHA256(reinterpret_cast<const unsigned char*>("tok"), 3, digest.data());
  auto webhook = [&](const Bytes& k, const Bytes& d) {
    auto sealed = sealWebhookSecret(k, "inventory", 1, "tok");
    EXPECT_TRUE(sealed);
    return withKey(key, {
        {"records/webhook_secrets", R"([{"t":"inventory"},{"b":")" + base64(*sealed) + "\"}]"},
        {"records/webhook_keys", R"([{"t":"inventory"},{"n":1},{"b":")" + base64(d) + "\"}]"},
    });
  };

  struct Case {
    const char* name;
    std::string file;
    std::string password;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty password", *good, "", "工作流定义无效：请填写备份密码"},
      {"wrong password", *good, "another password", bad},
      {"not an age file", "hello", kPassword, bad},
      {"work factor 19", factor19, kPassword, bad},
      {"flipped byte in the header", flipped(40), kPassword, bad},
      {"flipped byte in the payload", flipped(payload + 100), kPassword, bad},
      {"flipped last byte", flipped(good->size() - 1), kPassword, broken},
      {"truncated", good->substr(0, good->size() - 20), kPassword, broken},
      {"cut after the header", good->substr(0, payload), kPassword, bad},
      {"not a tar inside", junk, kPassword, "工作流定义无效：不是受支持的 Tarnwheel 工作区备份"},
      {"version 2",
       backupOf({{std::string(kHeaderEntry), R"({"Version":2,"Key":null})"}}),
       kPassword, "工作流定义无效：备份格式或版本无效"},
      {"a secret that does not open with the carried key", withKey(other, sealedSlot(key)),
       kPassword, "恢复工作区失败：工作区凭证完整性校验失败"},
      {"a webhook token sealed with another key", webhook(other, digest), kPassword,
       "恢复工作区失败：系统凭证存储不可用：Webhook 地址完整性校验失败"},
      {"a webhook token that does not match its digest", webhook(key, Bytes(32)), kPassword,
       "恢复工作区失败：系统凭证存储不可用：Webhook 地址完整性校验失败"},
      {"sealed secrets but no key", withKey({}, sealedSlot(key)), kPassword,
       "恢复工作区失败：工作区主密钥无效"},
      {"a published version without its revision",
       withKey({}, {{"records/workflows", R"([{"t":"inventory"},{"n":3},{"n":3}])"}}), kPassword,
       "恢复工作区失败：备份缺少工作流版本"},
      {"a wrong number of fields",
       withKey({}, {{"records/workflow_names", R"([{"t":"inventory"}])"}}), kPassword,
       "恢复工作区失败：备份记录字段不完整"},
      {"a path climbing out", withKey({}, {{"files/../x", "x"}}), kPassword,
       "恢复工作区失败：备份包含无效的文件路径"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = importNow(c.file, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(restoredFolders(), 0u);
    EXPECT_FALSE(fs::exists(base + "/active-workspace"));
    EXPECT_EQ(vault->size(), vaultItems);  // no stray key item
    EXPECT_FALSE(StoreTestPeer::closed(*store));
  }
  // The workspace in use still works, and a good backup still restores.
  auto secret = store->CredentialValue("api");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->secret, "s3cret-value");
  auto r = importNow(*good);
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(BackupImport, ExportWithALockedVaultWritesNothing) {
  ASSERT_TRUE(store->EnsureCredential(kSlot));
  ASSERT_TRUE(store->SetCredential("api", "s3cret-value"));
  {
    std::lock_guard lock(StoreTestPeer::keyMu(*store));
    wipe(StoreTestPeer::sessionKey(*store));
    StoreTestPeer::sessionKey(*store).clear();
  }
  vault->setLocked(true);
  std::string out;
  auto r = store->ExportWorkspace(
      [&](std::span<const std::uint8_t> b) {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return ok();
      },
      kPassword, kTestWorkFactor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "无法导出已有凭证：系统凭证存储不可用，请解锁登录钥匙串或重新授权 Tarnwheel");
  EXPECT_TRUE(out.empty());
}

TEST_F(BackupImport, RefusedWhileARunWorkerIsActive) {
  auto file = exportNow();
  ASSERT_TRUE(file);
  StoreTestPeer::workers(*store)["r"] = RunWorker{};
  auto r = importNow(*file);
  StoreTestPeer::workers(*store).clear();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrConflict));
  EXPECT_EQ(restoredFolders(), 0u);
}

}  // namespace
}  // namespace tw::local
