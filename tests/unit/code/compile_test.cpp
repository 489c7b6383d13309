#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../support/temp_dir.h"
#include "engine/code/code.h"
#include "engine/code/compile_cache.h"
#include "engine/code/runner.h"

namespace tw::engine {
namespace {

TEST(CompileFunction, DecidesByTheFirstStatementThatDefinesRun) {
  const std::string noRun = "代码需要定义 run(input) 函数";
  const std::string notSync = "run 需要同步返回 JSON";
  struct Case {
    const char* source;
    std::string error;  // empty: accepted
  } cases[] = {
      {"function run(input: { a: number }): number {\n  return input.a + 1;\n}\n", ""},
      {"const run = async (input) => input;", ""},  // fails only when run
      {"let a = 1, run = (x: unknown) => x;", ""},
      {"var run;", ""},
      {"interface In { a: number }\nfunction run(i: In) { return i.a; }", ""},
      {"async function run(input) { return input; }", notSync},
      {"function* run(input) { yield input; }", notSync},
      {"async function run() {}\nconst run2 = 1;", notSync},
      {"function main(input) { return input; }", noRun},
      {"class run {}", noRun},
      {"const { run } = { run: (x) => x };", noRun},
      {"if (true) { function run() {} }", noRun},
      {"", noRun},
      {"   \n  // only a comment\n", noRun},
  };
  for (auto& c : cases) {
    auto r = compileFunction(c.source);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.source << " → " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.source;
      EXPECT_EQ(r.error().message(), c.error) << c.source;
    }
  }
}

TEST(CompileFunction, StripsTypesAndKeepsTheRest) {
  auto r = compileFunction(
      "type Item = { name: string; stock: number };\n"
      "function run(items: Item[]): { match: boolean; items: Item[] } {\n"
      "  const kept = items.filter((i) => i.stock < 5);\n"
      "  return { match: kept.length > 0, items: kept?.slice() ?? [] };\n"
      "}\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->find("Item[]"), std::string::npos) << *r;
  EXPECT_EQ(r->find(": boolean"), std::string::npos) << *r;
  EXPECT_NE(r->find("kept?.slice() ?? []"), std::string::npos) << *r;
  // Lines stay where they were, so runtime line numbers match the author's.
  EXPECT_NE(r->find("\nfunction run(items) {\n"), std::string::npos) << *r;
}

TEST(CompileFunction, ModulesAreRefusedWithTheParsersMessage) {
  const std::string prefix = "请使用无需 import 或 export 的本地函数：";
  for (const char* source : {
           "export function run(input) { return input; }",
           "import { x } from \"y\";\nfunction run() { return x; }",
           "import type { T } from \"y\";\nimport z from \"z\";\nfunction run(i: T) { return z; }",
       }) {
    auto r = compileFunction(source);
    ASSERT_FALSE(r) << source;
    const std::string& m = r.error().message();
    EXPECT_EQ(m.rfind(prefix, 0), 0u) << m;
    EXPECT_NE(m.find("'import' and 'export' may appear only with 'sourceType: module'"),
              std::string::npos)
        << m;
  }
}

TEST(CompileFunction, WarmContextCanBeLetGoAndRebuilt) {
  ASSERT_TRUE(compileFunction("function run() { return 1; }"));
  releaseWarmCompiler();
  auto again = compileFunction("const run = (x: number): number => x;");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->find("const run = (x) => x;"), std::string::npos) << *again;
  EXPECT_TRUE(runFunction("function run(i: number) { return i * 2; }", "21"));
}

TEST(CompileFunction, TransformErrorsNameTheLine) {
  auto r = compileFunction("function run(input) {\n  const a = 1;\n  return a +;\n}\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("第 3 行：", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().find("(3:"), std::string::npos) << r.error().message();

  // Syntax the transformer lets through still fails in the parser, not later.
  auto p = compileFunction("function run() { return 1 }\nlet let = 2;");
  ASSERT_FALSE(p);
}

namespace fs = std::filesystem;

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  std::ranges::sort(out);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct CacheFolder {
  testing::TempDir dir;
  std::string folder = dir.path() + "/cache/compiled";
  CacheFolder() { setCompileCacheFolder(folder); }
  ~CacheFolder() { setCompileCacheFolder(""); }
};

std::string sha256Hex(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  char two[3];
  for (unsigned char b : d) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

TEST(CompileCache, ALaterSessionTakesTheKeptCompile) {
  CacheFolder c;
  const char* source = "function run(i: number) { return i + 1; }";
  auto first = compileForRun(source);
  ASSERT_TRUE(first) << first.error().message();
  auto names = entries(c.folder);
  ASSERT_EQ(names.size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string entry = c.folder + "/" + names[0];
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first line names the entry and the digest of the compile that follows it.
  std::string head = "tarnwheel2-compiled " + names[0] + " ";
  EXPECT_EQ(slurp(entry), head + sha256Hex(*first) + "\n" + *first);

  // What comes back in a later session is the entry on disk, not a new compile.
  std::string kept = "/*kept*/" + *first;
  put(entry, head + sha256Hex(kept) + "\n" + kept);
  setCompileCacheFolder(c.folder);
  releaseWarmCompiler();
  auto again = compileForRun(source);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, kept);

  // The check's own form is another entry; a failing source leaves none.
  auto check = compileFunction(source);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_NE(*check, *again);
  EXPECT_FALSE(compileForRun("function main() { return 1; }"));
  EXPECT_EQ(entries(c.folder).size(), 2u);

  // An entry that names another key, is cut short or does not match its digest is compiled
  // afresh.
  const char* other = "const run = (i: number) => i * 3;";
  auto fresh = compileForRun(other);
  ASSERT_TRUE(fresh) << fresh.error().message();
  std::string otherEntry;
  for (const auto& name : entries(c.folder))
    if (c.folder + "/" + name != entry && slurp(c.folder + "/" + name).ends_with(*fresh))
      otherEntry = c.folder + "/" + name;
  ASSERT_FALSE(otherEntry.empty());
  std::string whole = slurp(otherEntry);
  std::string otherHead = whole.substr(0, whole.size() - fresh->size());
  for (const std::string& bad : {head + sha256Hex(*fresh) + "\n" + *fresh,  // another key
                                 whole.substr(0, whole.size() - 3), otherHead.substr(0, 30),
                                 otherHead + "/*changed*/" + *fresh}) {
    put(otherEntry, bad);
    setCompileCacheFolder(c.folder);
    auto r = compileForRun(other);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, *fresh);
  }
}

TEST(CompileCache, CompilingAheadTakesKeptCompilesAndStopsAfterAFew) {
  CacheFolder c;
  auto source = [](int i) { return "function run() { return " + std::to_string(i) + "; }"; };
  ASSERT_TRUE(compileForRun(source(0)));
  setCompileCacheFolder(c.folder);  // a later session: that compile is on disk only
  EXPECT_FALSE(compileKeptInMemory(source(0), true));

  std::vector<std::string> sources;
  for (int i = 0; i < 20; ++i) sources.push_back(source(i));
  ASSERT_TRUE(warmUpCompiler(sources));
  // The kept one is taken from disk and not counted; sixteen new ones are compiled, no more.
  EXPECT_TRUE(compileKeptInMemory(source(0), true));
  int compiled = 0;
  for (int i = 1; i < 20; ++i) compiled += compileKeptInMemory(source(i), true);
  EXPECT_EQ(compiled, 16);
  EXPECT_EQ(entries(c.folder).size(), 17u);
}

TEST(CompileCache, TheFolderIsKeptToItsSize) {
  CacheFolder c;
  ASSERT_TRUE(fs::create_directories(c.folder));
  char name[65];
  auto at = [](std::time_t t) {
    return fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(t));
  };
  for (int i = 0; i < 600; ++i) {
    std::snprintf(name, sizeof name, "%064x", i);
    put(c.folder + "/" + name, "x");
    fs::last_write_time(c.folder + "/" + name, at(1'000'000 + i));
  }
  put(c.folder + "/.tarnwheel-old", "x");
  fs::last_write_time(c.folder + "/.tarnwheel-old", at(1'000'000));
  put(c.folder + "/.tarnwheel-new", "x");  // a write under way in another program

  ASSERT_TRUE(compileForRun("function run() { return 'fresh'; }"));
  auto names = entries(c.folder);
  // 601 entries: the oldest go until three quarters of the limit of 512 are left.
  EXPECT_EQ(names.size(), 384u + 1u);
  EXPECT_EQ(std::ranges::count(names, ".tarnwheel-old"), 0);
  EXPECT_EQ(std::ranges::count(names, ".tarnwheel-new"), 1);
  std::snprintf(name, sizeof name, "%064x", 216);
  EXPECT_EQ(std::ranges::count(names, name), 0);
  std::snprintf(name, sizeof name, "%064x", 217);
  EXPECT_EQ(std::ranges::count(names, name), 1);
}

}  // namespace
}  // namespace tw::engine
