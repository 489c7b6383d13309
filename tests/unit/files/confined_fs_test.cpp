#include "base/confined_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using Confined = testing::TempDir;

Root rootOf(const fs::path& p) {
  auto r = openFolderRoot(p.string());
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return std::move(*r);
}

// Folder contents used by the reading cases: a plain file, a link to it, a hard-linked pair, a
// subfolder, a named pipe.
void layOut(Confined& t) {
  t.put("plain.json", "{\"a\": 1}");
  fs::create_symlink("plain.json", t.dir / "link.json");
  t.put("twin.json", "[]");
  fs::create_hard_link(t.dir / "twin.json", t.dir / "twin2.json");
  fs::create_directory(t.dir / "sub");
  t.put("sub/inner.txt", "inner");
  ASSERT_EQ(::mkfifo(t.path("pipe").c_str(), 0600), 0);
}

TEST_F(Confined, ReadsOnlyPlainUnlinkedFiles) {
  layOut(*this);
  Root root = rootOf(dir);
  struct Case {
    const char* name;
    const char* want;  // bytes, or the error message
    bool ok;
  } cases[] = {
      {"plain.json", "{\"a\": 1}", true},
      {"sub/inner.txt", "inner", true},
      {"link.json", "只允许访问普通文件", false},
      {"sub", "只允许访问普通文件", false},
      {"pipe", "只允许访问普通文件", false},
      {"twin.json", "只允许访问未经链接的普通文件", false},
      {"twin2.json", "只允许访问未经链接的普通文件", false},
  };
  for (const auto& c : cases) {
    auto got = readFileBytes(root, c.name);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
  auto missing = readFileBytes(root, "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrNotExist));
  EXPECT_EQ(missing.error().message(), "stat absent.json: No such file or directory");
}

TEST_F(Confined, NamesNeverLeaveTheRoot) {
  fs::create_directory(dir / "inner");
  put("inner/x", "secret-ish");
  put("outside.txt", "outside");
  fs::create_symlink(dir, dir / "inner" / "up");  // a link to a folder above
  Root root = rootOf(dir / "inner");
  for (const std::string& name : std::vector<std::string>{
           "../outside.txt", "/etc/hostname", "up/outside.txt", "./x", "a//x", "x/..", "",
           // Cut at the NUL these would name "x": a NUL never reaches the system.
           std::string("x\0/../../outside.txt", 21), std::string("x\0", 2)}) {
    auto got = readFileBytes(root, name);
    EXPECT_FALSE(got.has_value()) << name;
    auto w = writeFileBytes(Context::background(), root, name, "z");
    EXPECT_FALSE(w.has_value()) << name;
  }
  EXPECT_EQ(get("outside.txt"), "outside");
  EXPECT_EQ(names("inner"), (std::vector<std::string>{"up", "x"}));
}

TEST_F(Confined, DifferentSpellingIsAnotherName) {
  put("Data.json", "1");
  Root root = rootOf(dir);
  // Case-sensitive here: the other spelling does not exist and writing it makes a new file.
  auto got = readFileBytes(root, "data.json");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrNotExist));
  ASSERT_TRUE(writeFileBytes(Context::background(), root, "data.json", "2").has_value());
  EXPECT_EQ(get("Data.json"), "1");
  EXPECT_EQ(get("data.json"), "2");
}

TEST_F(Confined, FolderRootChecks) {
  fs::create_directory(dir / "files");
  fs::create_symlink(dir / "files", dir / "files-link");
  put("plain", "x");
  auto linked = openFolderRoot(path("files-link"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message(), "工作目录必须是普通目录");
  auto plain = openFolderRoot(path("plain"));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), "工作目录必须是普通目录");
  auto missing = openFolderRoot(path("nothing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrNotExist));
}

TEST_F(Confined, FolderSwappedBetweenCheckAndOpenIsRefused) {
  fs::create_directory(dir / "files");
  fs::create_directory(dir / "other");
  confined_testing::beforeRootOpen = [&](const std::string&) {
    fs::rename(dir / "files", dir / "files-old");
    fs::rename(dir / "other", dir / "files");
  };
  auto got = openFolderRoot(path("files"));
  confined_testing::beforeRootOpen = nullptr;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "工作目录已被替换");
}

TEST_F(Confined, VerifiedOpenRefusesAFileSwappedAfterItsCheck) {
  put("a.json", "1");
  Root root = rootOf(dir);
  auto seen = root.lstat("a.json");
  ASSERT_TRUE(seen.has_value());
  // Replaced by another file, then by a named pipe: neither is what was examined, and the pipe
  // must not block the open.
  put("b.json", "2");
  fs::rename(dir / "b.json", dir / "a.json");
  auto other = openVerifiedFile(root, "a.json", *seen);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "只允许访问未经链接的普通文件");
  fs::remove(dir / "a.json");
  ASSERT_EQ(::mkfifo(path("a.json").c_str(), 0600), 0);
  auto pipe = openVerifiedFile(root, "a.json", *seen);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().message(), "只允许访问未经链接的普通文件");
}

TEST_F(Confined, BackupOpen) {
  layOut(*this);
  Root root = rootOf(dir);
  auto inner = OpenBackupFile(root, "sub/inner.txt");
  ASSERT_TRUE(inner.has_value()) << inner.error().message();
  EXPECT_EQ(*readAll(*inner), "inner");
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"link.json", "工作区备份仅支持普通文件"},
      {"pipe", "工作区备份仅支持普通文件"},
      {"twin.json", "只允许访问未经链接的普通文件"},
  };
  for (const auto& c : cases) {
    auto got = OpenBackupFile(root, c.name);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST_F(Confined, WriteCreatesAndReplacesAtomically) {
  Root root = rootOf(dir);
  ASSERT_TRUE(writeFileBytes(Context::background(), root, "out.json", "first").has_value());
  EXPECT_EQ(get("out.json"), "first");
  struct stat st {};
  ASSERT_EQ(::stat(path("out.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ino_t before = inode("out.json");
  ASSERT_TRUE(writeFileBytes(Context::background(), root, "out.json", "").has_value());
  EXPECT_EQ(get("out.json"), "");
  EXPECT_NE(inode("out.json"), before);  // a new file renamed into place, not rewritten
  fs::create_directory(dir / "sub");
  ASSERT_TRUE(writeFileBytes(Context::background(), root, "sub/x", "y").has_value());
  EXPECT_EQ(get("sub/x"), "y");
  EXPECT_EQ(names(), (std::vector<std::string>{"out.json", "sub"}));
  EXPECT_EQ(names("sub"), (std::vector<std::string>{"x"}));
}

TEST_F(Confined, ConcurrentWritersOfOneFileBothSucceed) {
  // Each writer's rename replaces the file between the other's check and open; neither may fail.
  Root root = rootOf(dir);
  std::atomic<int> failures{0};
  auto writer = [&](std::string text) {
    for (int i = 0; i < 150; ++i)
      if (!writeFileBytes(Context::background(), root, "same.json", text)) ++failures;
  };
  std::thread a(writer, "\"a\""), b(writer, "\"b\"");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  std::string last = get("same.json");
  EXPECT_TRUE(last == "\"a\"" || last == "\"b\"") << last;
  EXPECT_EQ(names(), (std::vector<std::string>{"same.json"}));
}

TEST_F(Confined, WriteNeverReplacesLinksOrSpecialFiles) {
  layOut(*this);
  Root root = rootOf(dir);
  auto before = names();
  ino_t twin = inode("twin.json");
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"link.json", "只允许访问普通文件"},
      {"sub", "只允许访问普通文件"},
      {"pipe", "只允许访问普通文件"},
      {"twin.json", "只允许访问未经链接的普通文件"},
  };
  for (const auto& c : cases) {
    auto got = writeFileBytes(Context::background(), root, c.name, "overwritten");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(get("plain.json"), "{\"a\": 1}");
  EXPECT_EQ(get("twin2.json"), "[]");
  EXPECT_EQ(inode("twin.json"), twin);
  EXPECT_EQ(names(), before);  // nothing added, no temporary file left
}

TEST_F(Confined, FailedWriteLeavesOldFileAndNoTemporary) {
  put("keep.json", "old");
  Root root = rootOf(dir);
  auto wc = Context::background().withCancel();
  wc.cancel();
  auto got = writeFileBytes(wc.ctx, root, "keep.json", "new");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrCanceled));
  EXPECT_EQ(get("keep.json"), "old");
  EXPECT_EQ(names(), (std::vector<std::string>{"keep.json"}));

  // The temporary file cannot be made in a folder that does not exist.
  auto nowhere = writeFileBytes(Context::background(), root, "missing/x", "1");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_TRUE(nowhere.error().is(ErrNotExist));
  EXPECT_EQ(names(), (std::vector<std::string>{"keep.json"}));

  // A folder that refuses new files: the temporary file cannot be made, the old file stays.
  if (::geteuid() != 0) {
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = writeFileBytes(Context::background(), root, "keep.json", "new");
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(get("keep.json"), "old");
  }
}

TEST_F(Confined, EntriesComeInBatches) {
  for (int i = 0; i < 300; ++i) put("f" + std::to_string(i), "");
  fs::create_directory(dir / "d");
  fs::create_symlink("f0", dir / "l");
  Root root = rootOf(dir);
  std::vector<std::size_t> sizes;
  std::size_t regular = 0, dirs = 0, links = 0;
  ASSERT_TRUE(root.readEntries(".", 128,
                               [&](std::span<const DirEntry> b) -> Status {
                                 sizes.push_back(b.size());
                                 for (const auto& e : b) {
                                   regular += e.type == S_IFREG;
                                   dirs += e.type == S_IFDIR;
                                   links += e.type == S_IFLNK;
                                 }
                                 return {};
                               })
                  .has_value());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{128, 128, 46}));
  EXPECT_EQ(regular, 300u);
  EXPECT_EQ(dirs, 1u);
  EXPECT_EQ(links, 1u);
}

}  // namespace
}  // namespace tw
