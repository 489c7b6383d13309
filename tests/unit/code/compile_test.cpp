#include <gtest/gtest.h>

#include "engine/code/code.h"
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

}  // namespace
}  // namespace tw::engine
