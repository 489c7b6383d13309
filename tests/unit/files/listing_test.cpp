#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "engine/file_steps.h"
#include "temp_dir.h"

namespace tw::engine {
namespace {

namespace fs = std::filesystem;
using Listing = testing::TempDir;

std::string listing(const Result<json::RawJson>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? r->text : "";
}

TEST_F(Listing, OnlyTopLevelRegularFilesLargestFirstThenByName) {
  put("b.txt", "12345");
  put("a.txt", "12345");
  put(".hidden", "1234567");
  put("empty", "");
  put("Z", "123");
  fs::create_directory(dir / "sub");
  put("sub/big", std::string(100, 'x'));
  fs::create_symlink("b.txt", dir / "link");
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(listing(listDirectorySizes(Context::background(), dir.string())),
            "{\"type\":\"file_size_list\",\"files\":["
            "{\"name\":\".hidden\",\"sizeBytes\":7},"
            "{\"name\":\"a.txt\",\"sizeBytes\":5},"
            "{\"name\":\"b.txt\",\"sizeBytes\":5},"
            "{\"name\":\"Z\",\"sizeBytes\":3},"
            "{\"name\":\"empty\",\"sizeBytes\":0}]}");
}

TEST_F(Listing, EmptyFolderHasEmptyList) {
  EXPECT_EQ(listing(listDirectorySizes(Context::background(), dir.string())),
            "{\"type\":\"file_size_list\",\"files\":[]}");
}

TEST_F(Listing, RefusesWhatIsNotAPlainDirectory) {
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  put("file", "x");
  for (const char* name : {"link", "file"}) {
    auto got = listDirectorySizes(Context::background(), path(name));
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().message(), "请选择普通目录") << name;
  }
  auto missing = listDirectorySizes(Context::background(), path("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrNotExist));
}

TEST_F(Listing, FolderSwappedBetweenCheckAndOpenIsRefused) {
  fs::create_directory(dir / "chosen");
  fs::create_directory(dir / "other");
  put("other/secret", "x");
  confined_testing::beforeRootOpen = [&](const std::string&) {
    fs::rename(dir / "chosen", dir / "chosen-old");
    fs::rename(dir / "other", dir / "chosen");
  };
  auto got = listDirectorySizes(Context::background(), path("chosen"));
  confined_testing::beforeRootOpen = nullptr;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "所选目录已变更，请重新运行");
}

TEST_F(Listing, CancelledWhileListing) {
  put("a", "1");
  auto wc = Context::background().withCancel();
  wc.cancel();
  auto got = listDirectorySizes(wc.ctx, dir.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrCanceled));
}

TEST_F(Listing, ChosenDirectoryInput) {
  put("f", "12");
  std::string d = json::quote(dir.string());
  const std::string files = "[{\"name\":\"f\",\"sizeBytes\":2}]";
  struct Case {
    std::string input;
    std::string want;  // output, or the error message when it starts with "!"
  } cases[] = {
      {"{\"directory\":" + d + "}", "{\"type\":\"file_size_list\",\"files\":" + files + "}"},
      {"{\"Directory\":" + d + ",\"parameters\":{}}",
       "{\"type\":\"file_size_list\",\"files\":" + files + "}"},
      {"{\"directory\":" + d + ",\"parameters\":{\"zeta\":1.50,\"alpha\":{\"y\":1,\"x\":2}}}",
       "{\"files\":" + files +
           ",\"parameters\":{\"alpha\":{\"y\":1,\"x\":2},\"zeta\":1.50},\"type\":\"file_size_"
           "list\"}"},
      {"null", "!请在启动时选择目录"},
      {"", "!请在启动时选择目录"},
      {"[]", "!请在启动时选择目录"},
      {"{\"directory\":\"relative/path\"}", "!请在启动时选择目录"},
      {"{\"directory\":\"\"}", "!请在启动时选择目录"},
      {"{\"directory\":7}", "!请在启动时选择目录"},
      {"{\"directory\":" + d + ",\"parameters\":\"x\"}", "!请在启动时选择目录"},
  };
  for (const auto& c : cases) {
    auto got = listSelectedDirectory(Context::background(), json::RawJson{c.input});
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.input;
    } else {
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
      EXPECT_EQ(got->text, c.want) << c.input;
    }
  }
}

TEST_F(Listing, ANulInTheChosenDirectoryNeverReachesTheSystem) {
  put("f", "12");
  fs::create_directory(dir / "sub");
  // Cut at the NUL, this would silently list "sub".
  for (std::string tail : {"\\u0000/..", "\\u0000"}) {
    std::string input = "{\"directory\":\"" + (dir / "sub").string() + tail + "\"}";
    auto got = listSelectedDirectory(Context::background(), json::RawJson{input});
    ASSERT_FALSE(got.has_value()) << input << " listed " << got->text;
    EXPECT_NE(got.error().message().find("Invalid argument"), std::string::npos)
        << got.error().message();
  }
}

TEST_F(Listing, DownloadsUnderHome) {
  fs::create_directory(dir / "Downloads");
  put("Downloads/paper.pdf", "pdf");
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir.c_str(), 1);
  auto got = listDownloads(Context::background());
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(listing(got),
            "{\"type\":\"file_size_list\",\"files\":[{\"name\":\"paper.pdf\",\"sizeBytes\":3}]}");
}

}  // namespace
}  // namespace tw::engine
