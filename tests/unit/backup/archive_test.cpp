// The backup archive: what an export writes (order, names, types, modes, record values), a
// round trip through the restore side, and every entry the restore refuses.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../support/temp_dir.h"
#include "../local/store_peer.h"
#include "local/backup.h"
#include "local/store.h"

namespace tw::local {
namespace {

namespace fs = std::filesystem;
constexpr int kTestWorkFactor = 10;
const std::string kPassword = "backup password";

age::Source sourceOf(const std::string& data, std::size_t& pos) {
  return [&data, &pos](std::span<std::uint8_t> out) -> Result<std::size_t> {
    std::size_t n = std::min(out.size(), data.size() - pos);
    std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return n;
  };
}

Result<std::string> decrypt(const std::string& file, const std::string& password = kPassword) {
  std::size_t pos = 0;
  auto dec = TRY(age::Decryptor::open(sourceOf(file, pos), password));
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    std::size_t n = TRY(dec->read(buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `tar -tv` of an archive file, one line per entry: mode and name.
std::vector<std::string> listWithTar(const std::string& path) {
  std::vector<std::string> out;
  FILE* p = ::popen(("tar -tvf '" + path + "'").c_str(), "r");
  if (!p) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    std::size_t lastSpace = l.rfind(' ');
    out.push_back(l.substr(0, 10) + " " + l.substr(lastSpace + 1));
  }
  EXPECT_EQ(::pclose(p), 0);
  return out;
}

struct BackupArchive : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<Store> store;
  void SetUp() override {
    auto s = OpenWithVault(dir / "ws", std::make_shared<platform::MemoryVault>());
    ASSERT_TRUE(s) << s.error().message();
    store = *s;
  }
  Db& db() { return StoreTestPeer::db(*store); }
  std::string files() { return store->Folder; }
  Result<std::string> exportNow(std::string_view password = kPassword) {
    std::string out;
    TRY_STATUS(store->ExportWorkspace(
        [&](std::span<const std::uint8_t> b) {
          out.append(reinterpret_cast<const char*>(b.data()), b.size());
          return ok();
        },
        password, kTestWorkFactor));
    return out;
  }
};

TEST_F(BackupArchive, ExportWritesHeaderRecordsInRowidOrderThenFilesInWalkOrder) {
  // Rows inserted out of key order: rowid order is what counts.
  for (const char* id : {"r2", "r1", "r3"})
    ASSERT_TRUE(db().run("INSERT INTO runs (id, flow, body) VALUES (?, 'inventory', ?)", id,
                         std::string("{\"id\":\"") + id + "\"}"));
  ASSERT_TRUE(db().run("INSERT INTO webhook_keys (flow, version, digest) VALUES ('f', 0, ?)",
                       blob(std::string("\x00\xff<", 3))));
  fs::create_directories(files() + "/sub/deeper");
  fs::create_directories(files() + "/empty");
  writeFile(files() + "/sub/b.txt", "bee");
  writeFile(files() + "/a.txt", "");
  writeFile(files() + "/文件.json", "[1]");

  auto file = exportNow();
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_NE(file->find("-> scrypt "), std::string::npos);
  auto tarBytes = decrypt(*file);
  ASSERT_TRUE(tarBytes) << tarBytes.error().message();
  EXPECT_EQ(tarBytes->size() % 512, 0u);
  writeFile(dir / "backup.tar", *tarBytes);

  const std::vector<std::string> want = {
      "-rw------- tarnwheel-workspace",  "-rw------- records/workflow_numbers",
      "-rw------- records/revisions",    "-rw------- records/workflows",
      "-rw------- records/runs",         "-rw------- records/runs",
      "-rw------- records/runs",         "-rw------- records/webhook_keys",
      "-rw------- files/a.txt",          "drwx------ files/empty/",
      "-rw------- files/inventory.json", "drwx------ files/sub/",
      "-rw------- files/sub/b.txt",      "drwx------ files/sub/deeper/",
      "-rw------- files/文件.json",
  };
  EXPECT_EQ(listWithTar(dir / "backup.tar"), want);

  // The contents, read back with the restore's reader.
  std::size_t pos = 0;
  auto tar = TarReader::open(sourceOf(*tarBytes, pos));
  ASSERT_TRUE(tar);
  auto header = readBackupHeader(**tar);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_TRUE(header->empty());
  std::vector<std::string> runs, keys;
  for (;;) {
    auto e = (*tar)->next();
    ASSERT_TRUE(e);
    if (!*e) break;
    std::string content;
    std::vector<std::uint8_t> buf(4096);
    for (std::size_t n; (n = *(*tar)->read(buf)) > 0;)
      content.append(reinterpret_cast<const char*>(buf.data()), n);
    if ((*e)->name == "records/runs") runs.push_back(content);
    if ((*e)->name == "records/webhook_keys") keys.push_back(content);
  }
  EXPECT_EQ(runs, (std::vector<std::string>{
                      R"([{"t":"r2"},{"t":"inventory"},{"t":"{\"id\":\"r2\"}"}])",
                      R"([{"t":"r1"},{"t":"inventory"},{"t":"{\"id\":\"r1\"}"}])",
                      R"([{"t":"r3"},{"t":"inventory"},{"t":"{\"id\":\"r3\"}"}])"}));
  EXPECT_EQ(keys, (std::vector<std::string>{R"([{"t":"f"},{"n":0},{"b":"AP88"}])"}));
  EXPECT_TRUE((*tar)->expectEnd());
}

TEST_F(BackupArchive, ExportHeaderEntryIsTheVersionAndANullKey) {
  auto file = exportNow();
  ASSERT_TRUE(file);
  auto tarBytes = decrypt(*file);
  ASSERT_TRUE(tarBytes);
  // ustar: the content of the first entry starts at byte 512.
  EXPECT_EQ(tarBytes->substr(0, 19), "tarnwheel-workspace");
  EXPECT_EQ(tarBytes->substr(512, 25), R"({"Version":1,"Key":null})" + std::string(1, '\0'));
}

TEST_F(BackupArchive, ExportRoundTripsThroughTheRestoreSide) {
  ASSERT_TRUE(db().run("INSERT INTO step_outputs (run, node, body) VALUES ('r', 'n', 'null')"));
  ASSERT_TRUE(
      db().run("INSERT INTO workflow_timers (flow, revision, anchor, body) "
               "VALUES ('inventory', 1, -5, ?)",
               blob(std::string("{\"kind\":\"interval\"}"))));
  fs::create_directories(files() + "/d/e");
  writeFile(files() + "/d/e/big.bin", std::string(300000, 'x'));
  auto file = exportNow();
  ASSERT_TRUE(file) << file.error().message();

  testing::TempDir other;
  auto fresh = OpenWithVault(other / "ws", std::make_shared<platform::MemoryVault>());
  ASSERT_TRUE(fresh);
  Db& target = StoreTestPeer::db(**fresh);
  ASSERT_TRUE(
      target.exec("DELETE FROM workflows; DELETE FROM revisions; "
                  "DELETE FROM workflow_numbers; DELETE FROM workflow_names;"));
  fs::remove((*fresh)->Folder + "/inventory.json");

  std::size_t pos = 0;
  auto dec = age::Decryptor::open(sourceOf(*file, pos), kPassword);
  ASSERT_TRUE(dec);
  auto tar = TarReader::open([&](std::span<std::uint8_t> b) { return (*dec)->read(b); });
  ASSERT_TRUE(tar);
  ASSERT_TRUE(readBackupHeader(**tar));
  auto root = Root::open((*fresh)->Folder);
  ASSERT_TRUE(root);
  auto restored = restoreEntries(target, *root, **tar);
  ASSERT_TRUE(restored) << restored.error().message();

  for (const BackupTable& t : backupTables()) {
    if (t.legacy) continue;
    // Every column's storage type and value, row by row.
    auto dump = [&](Db& d) {
      std::string out;
      std::string cols(t.columns);
      std::string expr;
      std::size_t start = 0;
      for (;;) {
        std::size_t comma = cols.find(',', start);
        std::string c = cols.substr(start, comma - start);
        expr +=
            (expr.empty() ? "" : "||','||") + std::string("typeof(") + c + ")||quote(" + c + ")";
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      auto st = d.prepare("SELECT " + expr + " FROM " + std::string(t.name) + " ORDER BY rowid");
      EXPECT_TRUE(st);
      while (st && *st->step()) out += st->text(0) + "\n";
      return out;
    };
    EXPECT_EQ(dump(target), dump(db())) << t.name;
  }
  EXPECT_EQ(readFile((*fresh)->Folder + "/d/e/big.bin"), std::string(300000, 'x'));
  EXPECT_EQ(readFile((*fresh)->Folder + "/inventory.json"), readFile(files() + "/inventory.json"));
  struct stat st {};
  ASSERT_EQ(::stat(((*fresh)->Folder + "/d/e/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(((*fresh)->Folder + "/d/e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BackupArchive, ExportRefusesWhatCannotTravel) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string password;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"seven ASCII characters", [] {}, "1234567", "工作流定义无效：备份密码至少需要 8 个字符"},
      {"a NULL column",
       [&] { ASSERT_TRUE(db().run("INSERT INTO step_outputs (run, node) VALUES ('r', 'n')")); },
       kPassword, "无法导出表 step_outputs 的列 body"},
      {"a floating-point column",
       [&] {
         ASSERT_TRUE(
             db().exec("DELETE FROM step_outputs; INSERT INTO workflow_trash "
                       "(flow, published, draft, trashed_at) VALUES ('x', 1.5, 0, 't')"));
       },
       kPassword, "无法导出表 workflow_trash 的列 published"},
      {"a symbolic link",
       [&] {
         ASSERT_TRUE(db().exec("DELETE FROM workflow_trash"));
         fs::create_directories(files() + "/sub");
         fs::create_symlink("/etc/passwd", files() + "/sub/link");
       },
       kPassword, "工作目录包含无法迁移的链接或特殊文件 \"sub/link\""},
      {"a name the restore refuses",
       [&] {
         fs::remove(files() + "/sub/link");
         writeFile(files() + "/sub/a\\b", "x");
       },
       kPassword, "工作目录中的文件 \"sub/a\\\\b\" 无法备份：备份包含无效的文件路径"},
      {"sealed secrets without a key session",
       [&] {
         fs::remove(files() + "/sub/a\\b");
         ASSERT_TRUE(db().run("INSERT INTO webhook_secrets (flow, sealed) VALUES ('f', x'00')"));
       },
       kPassword, "无法导出已有凭证：请先在 Tarnwheel 填写凭证"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = exportNow(c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  ASSERT_TRUE(db().exec("DELETE FROM webhook_secrets"));
  auto cjk = exportNow("八个汉字的密码呀");  // 8 characters, 24 bytes
  EXPECT_TRUE(cjk) << cjk.error().message();
}

TEST_F(BackupArchive, ExportRefusesWhileARunWorkerIsActive) {
  StoreTestPeer::workers(*store)["r"] = RunWorker{};
  auto r = exportNow();
  StoreTestPeer::workers(*store).clear();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrConflict));
  EXPECT_EQ(r.error().message(), "状态已变化，请刷新后再试：请等当前运行结束后再导出工作区");
}

// ---- restore-side refusals, on archives built entry by entry ----

struct RawEntry {
  std::string name;
  unsigned type = AE_IFREG;
  std::string content;
  std::string link;  // symlink target, or hard link target when type is 0
};

std::string rawTar(const std::vector<RawEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* o, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr, nullptr);
  for (const RawEntry& r : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, r.name.c_str());
    if (r.type == 0) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_hardlink(e, r.link.c_str());
    } else {
      archive_entry_set_filetype(e, r.type);
      if (r.type == AE_IFLNK) archive_entry_set_symlink(e, r.link.c_str());
    }
    archive_entry_set_perm(e, 0600);
    archive_entry_set_size(e, r.type == AE_IFREG ? static_cast<la_int64_t>(r.content.size()) : 0);
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << r.name;
    if (r.type == AE_IFREG) archive_write_data(a, r.content.data(), r.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

const RawEntry kHeader{"tarnwheel-workspace", AE_IFREG, R"({"Version":1,"Key":null})"};

TEST_F(BackupArchive, RestoreRefusesBadHeaders) {
  const std::string key32(43, 'A');
  struct Case {
    const char* name;
    RawEntry first;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"null key", kHeader, ""},
      {"a 32-byte key",
       {"tarnwheel-workspace", AE_IFREG, R"({"version":1,"key":")" + key32 + "=\"}"},
       ""},
      {"another name", {"workspace", AE_IFREG, "{}"}, "不是受支持的 Tarnwheel 工作区备份"},
      {"a folder", {"tarnwheel-workspace", AE_IFDIR, ""}, "不是受支持的 Tarnwheel 工作区备份"},
      {"over 1,024 bytes",
       {"tarnwheel-workspace", AE_IFREG,
        R"({"Version":1,"Key":null,"pad":")" + std::string(1000, 'x') + "\"}"},
       "不是受支持的 Tarnwheel 工作区备份"},
      {"version 2",
       {"tarnwheel-workspace", AE_IFREG, R"({"Version":2,"Key":null})"},
       "备份格式或版本无效"},
      {"no version", {"tarnwheel-workspace", AE_IFREG, R"({"Key":null})"}, "备份格式或版本无效"},
      {"a 31-byte key",
       {"tarnwheel-workspace", AE_IFREG,
        R"({"Version":1,"Key":")" + std::string(42, 'A') + "==\"}"},
       "备份格式或版本无效"},
      {"not JSON", {"tarnwheel-workspace", AE_IFREG, "{"}, "备份格式或版本无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tarBytes = rawTar({c.first});
    std::size_t pos = 0;
    auto tar = TarReader::open(sourceOf(tarBytes, pos));
    ASSERT_TRUE(tar);
    auto key = readBackupHeader(**tar);
    if (c.message.empty()) {
      EXPECT_TRUE(key) << key.error().message();
      continue;
    }
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().is(ErrInvalid));
    EXPECT_EQ(key.error().message(), "工作流定义无效：" + c.message);
  }
}

TEST_F(BackupArchive, RestoreRefusesBadEntriesAndWritesNothingOutside) {
  testing::TempDir target;
  fs::create_directories(target / "files");
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
    std::string trailing;
    std::string message;
  };
  const std::string row = R"([{"t":"flow"},{"t":"name"}])";
  const std::vector<Case> cases = {
      {"a path climbing out", {{"files/../escaped", AE_IFREG, "x"}}, "", "备份包含无效的文件路径"},
      {"a dot-dot folder", {{"files/a/../../escaped/", AE_IFDIR}}, "", "备份包含无效的文件路径"},
      {"an absolute path", {{"files//tmp/escaped", AE_IFREG, "x"}}, "", "备份包含无效的文件路径"},
      {"a backslash", {{"files/a\\b", AE_IFREG, "x"}}, "", "备份包含无效的文件路径"},
      {"the folder itself", {{"files/./", AE_IFDIR}}, "", "备份包含无效的文件路径"},
      {"a symbolic link",
       {{"files/link", AE_IFLNK, "", "/etc/passwd"}},
       "",
       "备份包含不支持的文件类型"},
      {"a hard link",
       {{"files/a", AE_IFREG, "x"}, {"files/h", 0, "", "files/a"}},
       "",
       "备份包含不支持的文件类型"},
      {"a duplicate file",
       {{"files/a", AE_IFREG, "x"}, {"files/a", AE_IFREG, "y"}},
       "",
       "open a: File exists"},
      {"an unknown table", {{"records/tokens", AE_IFREG, "[]"}}, "", "未知的备份条目"},
      {"an unknown entry", {{"extra", AE_IFREG, "[]"}}, "", "未知的备份条目"},
      {"a record folder", {{"records/workflow_names", AE_IFDIR}}, "", "未知的备份条目"},
      {"too few fields",
       {{"records/workflow_names", AE_IFREG, R"([{"t":"flow"}])"}},
       "",
       "备份记录字段不完整"},
      {"too many fields",
       {{"records/workflow_names", AE_IFREG, R"([{"t":"a"},{"t":"b"},{"t":"c"}])"}},
       "",
       "备份记录字段不完整"},
      {"a value of no kind",
       {{"records/workflow_names", AE_IFREG, R"([{"t":"a"},{"x":1}])"}},
       "",
       "备份记录值无效"},
      {"a duplicate key",
       {{"records/workflow_names", AE_IFREG, row}, {"records/workflow_names", AE_IFREG, row}},
       "",
       "UNIQUE constraint failed: workflow_names.flow"},
      {"bytes after the end marker",
       {{"records/workflow_names", AE_IFREG, row}},
       std::string(1, '\0'),
       "备份末尾含意外数据"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir ws;
    auto fresh = OpenWithVault(ws / "ws", std::make_shared<platform::MemoryVault>());
    ASSERT_TRUE(fresh);
    Db& target = StoreTestPeer::db(**fresh);
    ASSERT_TRUE(target.exec("DELETE FROM workflow_names"));
    std::vector<RawEntry> all{kHeader};
    all.insert(all.end(), c.entries.begin(), c.entries.end());
    std::string tarBytes = rawTar(all) + c.trailing;
    std::size_t pos = 0;
    auto tar = TarReader::open(sourceOf(tarBytes, pos));
    ASSERT_TRUE(tar);
    ASSERT_TRUE(readBackupHeader(**tar));
    auto root = Root::open((*fresh)->Folder);
    ASSERT_TRUE(root);
    auto r = restoreEntries(target, *root, **tar);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    EXPECT_FALSE(fs::exists(ws / "ws/escaped"));
    EXPECT_FALSE(fs::exists(ws / "escaped"));
  }
}

}  // namespace
}  // namespace tw::local
