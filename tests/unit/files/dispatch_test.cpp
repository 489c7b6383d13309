#include "engine/dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/confined_fs.h"
#include "engine/code/code.h"
#include "temp_dir.h"

namespace tw::engine {
namespace {

namespace fs = std::filesystem;
using Dispatch = testing::TempDir;

Node step(std::string kind, std::string path = "", std::string next = "n2") {
  Node n;
  n.id = "s1";
  n.kind = std::move(kind);
  n.path = std::move(path);
  n.next = std::move(next);
  return n;
}

Node branchStep() {
  Node n = step("branch", "", "");
  n.whenTrue = "yes";
  n.whenFalse = "no";
  return n;
}

TEST_F(Dispatch, EndPassesItsInputOnAndStops) {
  auto empty = Execute(Context::background(), dir.string(), json::RawJson{}, step("end", "", ""));
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->output.text, "null");
  EXPECT_EQ(empty->next, "");
  // The very same text: spacing and number lexemes untouched.
  const std::string text = "{ \"price\": 1.50,\n  \"n\": 1e2 }";
  auto same = Execute(Context::background(), dir.string(), json::RawJson{text}, step("end"));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->output.text, text);
  EXPECT_EQ(same->next, "");
}

TEST_F(Dispatch, RefusesBadInputAndCancelledContext) {
  auto bad = Execute(Context::background(), dir.string(), json::RawJson{"{oops"}, step("end"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "输入不是有效 JSON");
  auto nestedText = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string deepest = nestedText(json::kMaxValueDepth);
  auto nested = Execute(Context::background(), dir.string(), json::RawJson{deepest}, step("end"));
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  EXPECT_EQ(nested->output.text, deepest);
  // Deeper than any step value may be: refused like any other input that is not JSON.
  for (const char* kind : {"end", "branch"}) {
    auto deeper = Execute(Context::background(), dir.string(),
                          json::RawJson{nestedText(json::kMaxValueDepth + 1)}, step(kind));
    ASSERT_FALSE(deeper.has_value()) << kind;
    EXPECT_EQ(deeper.error().message(), "输入不是有效 JSON") << kind;
  }
  auto wc = Context::background().withCancel();
  wc.cancel();
  auto stopped = Execute(wc.ctx, dir.string(), json::RawJson{"1"}, step("end"));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(ErrCanceled));
}

TEST_F(Dispatch, BranchNeedsABooleanMatch) {
  struct Case {
    const char* input;
    const char* next;  // nullptr: refused
  } cases[] = {
      {"{\"match\":true}", "yes"},
      {"{\"other\":[1], \"match\" : false}", "no"},
      {"{\"match\":1}", nullptr},
      {"{\"match\":null}", nullptr},
      {"{\"match\":\"true\"}", nullptr},
      {"{\"Match\":true}", nullptr},
      {"[{\"match\":true}]", nullptr},
      {"true", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Execute(Context::background(), dir.string(), json::RawJson{c.input}, branchStep());
    if (c.next) {
      ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().message();
      EXPECT_EQ(got->next, c.next) << c.input;
      EXPECT_EQ(got->output.text, c.input);
    } else {
      ASSERT_FALSE(got.has_value()) << c.input;
      EXPECT_EQ(got.error().message(), "判断步骤需要包含布尔字段 match 的对象") << c.input;
    }
  }
}

TEST_F(Dispatch, StoreRunKindsAreRefused) {
  struct Case {
    const char* kind;
    const char* want;
  } cases[] = {
      {"http_json", "此步骤需要由本机工作区提供已授权的凭证"},
      {"model_json", "此步骤需要由本机工作区提供已授权的凭证"},
      {"send_scheduled_mail", "未知节点类型 \"send_scheduled_mail\""},
      {"fill_playwright", "未知节点类型 \"fill_playwright\""},
      {"fill_desktop", "未知节点类型 \"fill_desktop\""},
      {"teleport\"\n", "未知节点类型 \"teleport\\\"\\n\""},
  };
  for (const auto& c : cases) {
    auto got = Execute(Context::background(), dir.string(), json::RawJson{"{}"}, step(c.kind));
    ASSERT_FALSE(got.has_value()) << c.kind;
    EXPECT_EQ(got.error().message(), c.want) << c.kind;
  }
}

TEST_F(Dispatch, WriteJsonWritesTheInputAsIs) {
  const std::string text = "{\"total\": 1.50, \"items\": [\"<a&b>\"]}";
  auto got = Execute(Context::background(), dir.string(), json::RawJson{text},
                     step("write_json", "out.json"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->output.text, text);
  EXPECT_EQ(got->next, "n2");
  EXPECT_EQ(get("out.json"), text);
}

TEST_F(Dispatch, WriteMarkdownWritesOnlyTheText) {
  const std::string text = "{\"markdown\":\"# 库存\",\"rows\":3}";
  auto got = Execute(Context::background(), dir.string(), json::RawJson{text},
                     step("write_markdown", "report.md"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->output.text, text);
  EXPECT_EQ(get("report.md"), "# 库存");  // no line end added
  for (const char* bad :
       {"{\"markdown\":null}", "{\"markdown\":5}", "{\"text\":\"x\"}", "[\"x\"]", "\"# x\"", ""}) {
    auto refused = Execute(Context::background(), dir.string(), json::RawJson{bad},
                           step("write_markdown", "report.md"));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message(), "Markdown 步骤需要包含 markdown 文本的对象") << bad;
  }
  EXPECT_EQ(get("report.md"), "# 库存");
}

TEST_F(Dispatch, WriteStepsNeverReplaceLinksOrLeaveOldNames) {
  put("target.json", "\"kept\"");
  fs::create_symlink("target.json", dir / "link.json");
  put("twin.json", "\"twin\"");
  fs::create_hard_link(dir / "twin.json", dir / "twin2.json");
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"link.json", "只允许访问普通文件"},      {"twin.json", "只允许访问未经链接的普通文件"},
      {"../escape.json", "文件名超出授权范围"}, {"sub/x.json", "文件名超出授权范围"},
      {".hidden.json", "文件名超出授权范围"},   {"", "文件名超出授权范围"},
  };
  for (const auto& c : cases) {
    auto got = Execute(Context::background(), dir.string(), json::RawJson{"1"},
                       step("write_json", c.path));
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.want) << c.path;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(get("target.json"), "\"kept\"");
  EXPECT_EQ(get("twin2.json"), "\"twin\"");
  EXPECT_EQ(names(),
            (std::vector<std::string>{"link.json", "target.json", "twin.json", "twin2.json"}));
}

TEST_F(Dispatch, FilesFolderMustBeThePlainFolder) {
  fs::create_directory(dir / "files");
  fs::create_symlink(dir / "files", dir / "files-link");
  auto got = Execute(Context::background(), path("files-link"), json::RawJson{"1"},
                     step("write_json", "a.json"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "工作目录必须是普通目录");
  EXPECT_TRUE(names("files").empty());
}

TEST_F(Dispatch, ReadJsonGivesTheFileUnchanged) {
  put("data.json", "{\n  \"qty\": 2.0\n}\n");
  put("broken.json", "{\"qty\":");
  auto got = Execute(Context::background(), dir.string(), json::RawJson{"null"},
                     step("read_json", "data.json"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->output.text, "{\n  \"qty\": 2.0\n}\n");
  EXPECT_EQ(got->next, "n2");
  auto broken = Execute(Context::background(), dir.string(), json::RawJson{"null"},
                        step("read_json", "broken.json"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "文件 broken.json 不是有效 JSON");
  // The program's one grammar: a lone surrogate is JSON; nesting past the limit is not.
  put("lone.json", "[\"x\\ud800y\", 1e999999]");
  put("deep.json", std::string(6000, '[') + std::string(6000, ']'));
  auto lone = Execute(Context::background(), dir.string(), json::RawJson{"null"},
                      step("read_json", "lone.json"));
  ASSERT_TRUE(lone.has_value()) << lone.error().message();
  EXPECT_EQ(lone->output.text, "[\"x\\ud800y\", 1e999999]");
  auto deep = Execute(Context::background(), dir.string(), json::RawJson{"null"},
                      step("read_json", "deep.json"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "文件 deep.json 不是有效 JSON");
  auto missing = Execute(Context::background(), dir.string(), json::RawJson{"null"},
                         step("read_json", "Data.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrNotExist));
}

TEST_F(Dispatch, ListingKinds) {
  fs::create_directory(dir / "chosen");
  put("chosen/a", "xyz");
  std::string input = "{\"directory\":" + json::quote(path("chosen")) + "}";
  auto chosen =
      Execute(Context::background(), dir.string(), json::RawJson{input}, step("list_directory"));
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
  EXPECT_EQ(chosen->output.text,
            "{\"type\":\"file_size_list\",\"files\":[{\"name\":\"a\",\"sizeBytes\":3}]}");
  EXPECT_EQ(chosen->next, "n2");

  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", path("chosen").c_str(), 1);  // no Downloads folder there
  auto downloads =
      Execute(Context::background(), dir.string(), json::RawJson{"null"}, step("list_downloads"));
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(downloads.has_value());
  EXPECT_TRUE(downloads.error().is(ErrNotExist));
}

TEST_F(Dispatch, CodeStepRunsInTheWorker) {
  auto settings = codeWorkerSettings();
  settings.executable = TW_BINARY;
  setCodeWorkerSettings(settings);
  Node n = step("code");
  n.code = "function run(input) { return { total: input.qty * 2, tag: '<ok>' }; }";
  auto got = Execute(Context::background(), dir.string(), json::RawJson{"{\"qty\": 21}"}, n);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->next, "n2");
  auto value = got->output.value();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->at("total").to_number<double>(), 42);
  EXPECT_EQ(value->at("tag").as_string(), "<ok>");

  n.code = "function run(input) { throw new Error('库存不足'); }";
  auto thrown = Execute(Context::background(), dir.string(), json::RawJson{"{}"}, n);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_NE(thrown.error().message().find("库存不足"), std::string::npos)
      << thrown.error().message();
}

TEST_F(Dispatch, FileContentsByKind) {
  EXPECT_TRUE(WritesFile(step("write_json")));
  EXPECT_TRUE(WritesFile(step("write_markdown")));
  EXPECT_FALSE(WritesFile(step("read_json")));
  EXPECT_FALSE(WritesFile(step("end")));
  auto other = FileContents(step("read_json", "a.json"), json::RawJson{"{}"});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "此节点无法保存文件");
  EXPECT_EQ(FileContents(step("write_json"), json::RawJson{"[1, 2]"}).value(), "[1, 2]");
  EXPECT_EQ(FileContents(step("write_markdown"), json::RawJson{"{\"Markdown\":\"a\\nb\"}"}).value(),
            "a\nb");
}

TEST_F(Dispatch, MatchesWrittenFile) {
  put("same.json", "{\n  \"a\": [1, 2],\n  \"s\": \"x y\"\n}\n");
  put("bad.json", "{\"a\":");
  put("note.md", "# 标题\n");
  struct Case {
    const char* kind;
    const char* path;
    const char* output;
    bool want;
  } cases[] = {
      {"write_json", "same.json", "{\"a\":[1,2],\"s\":\"x y\"}", true},
      {"write_json", "same.json", "{\"a\":[1,2],\"s\":\"xy\"}", false},
      {"write_json", "same.json", "{\"a\":[1,2.0],\"s\":\"x y\"}", false},
      {"write_json", "bad.json", "{\"a\":", false},
      {"write_json", "absent.json", "{}", false},
      {"write_markdown", "note.md", "{\"markdown\":\"# 标题\\n\"}", true},
      {"write_markdown", "note.md", "{\"markdown\":\"# 标题\"}", false},
      {"write_markdown", "note.md", "{\"text\":\"# 标题\\n\"}", false},
      {"read_json", "same.json", "{\"a\":[1,2],\"s\":\"x y\"}", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesWrittenFile(step(c.kind, c.path), dir.string(), json::RawJson{c.output}),
              c.want)
        << c.kind << " " << c.path << " " << c.output;
}

}  // namespace
}  // namespace tw::engine
