#include <gtest/gtest.h>

#include "engine/code/code.h"

namespace tw::engine {
namespace {

struct RunCase {
  std::string source;
  std::string input;
  std::string output;  // expected JSON text, or
  std::string error;   // expected error text (exact)
};

void check(const std::vector<RunCase>& cases) {
  for (auto& c : cases) {
    auto r = runFunction(c.source, c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.source << " → " << r.error().message();
      EXPECT_EQ(*r, c.output) << c.source;
    } else {
      ASSERT_FALSE(r) << c.source << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.error) << c.source;
    }
  }
}

TEST(RunFunction, ComputesOverJsonInput) {
  check({
      {"function run(input: { a: number }): number { return input.a + 1; }", R"({"a":1})", "2"},
      {"const run = (xs: number[]) => xs.reduce((a, b) => a + b, 0);", "[1,2,3.5]", "6.5"},
      {"function run(s) { return s.split('').reverse().join(''); }", R"("天地a")", R"("a地天")"},
      {"function run() { return null; }", "null", "null"},
      {"function run(i) { return { b: [i, true], c: 'x' }; }", "1.50",
       R"({"b":[1.5,true],"c":"x"})"},
      // The wrapper's JSON is its own; the author's replacement does not reach it.
      {"JSON.stringify = () => '\"hacked\"';\nfunction run() { return { a: 1 }; }", "0",
       R"({"a":1})"},
      // Strict mode, `this` undefined.
      {"function run() { return this === undefined; }", "0", "true"},
      // A NUL and a character outside the BMP inside the source survive the trip.
      {std::string("function run() { return 'a") + '\0' + "b😀'.length; }", "0", "5"},
      // Top-level names are local to this run: every run gets a fresh interpreter.
      {"globalThis.n = (globalThis.n || 0) + 1;\nfunction run() { return globalThis.n; }", "0",
       "1"},
      {"globalThis.n = (globalThis.n || 0) + 1;\nfunction run() { return globalThis.n; }", "0",
       "1"},
  });
}

TEST(RunFunction, RefusesWhatIsNotSynchronousJson) {
  const std::string notJson = "请返回同步 JSON 数据";
  check({
      {"const run = async (input) => input;", "1", "", notJson},
      {"function run() { return Promise.resolve(1); }", "1", "", notJson},
      {"function run() { return { nested: [{ then() {} }] }; }", "1", "", notJson},
      {"function run() { return undefined; }", "1", "", notJson},
      {"function run() { return { a: { b: [1, () => 2] } }; }", "1", "", notJson},
      {"function run() { return { a: [1, NaN] }; }", "1", "", notJson},
      {"function run() { return -Infinity; }", "1", "", notJson},
      {"function run() { return { s: Symbol('x') }; }", "1", "", notJson},
      {"function run() { return [1, , 3]; }", "1", "", notJson},
      {"function run() { return { a: undefined }; }", "1", "", notJson},
      {"var run;", "1", "", "代码需要定义 run(input) 函数"},
      {"var run = 5;", "1", "", "代码需要定义 run(input) 函数"},
  });
}

TEST(RunFunction, IsAPureComputation) {
  check({
      {"function run() { return new Date().getFullYear(); }", "0", "1970"},
      {"function run() { return [Date.now(), new Date().getTime(), Date().indexOf('1970') > 0]; }",
       "0", "[0,0,true]"},
      {"class D extends Date {}\nfunction run() { return new D().getTime(); }", "0", "0"},
      {"function run() { const C = Object.getPrototypeOf(new Date(5)).constructor; "
       "return new C().getTime(); }",
       "0", "0"},
      {"function run() { return new Intl.DateTimeFormat('en-US', { timeZone: 'UTC', year: "
       "'numeric' }).format(); }",
       "0", R"("1970")"},
      {"function run() { return new Date(86400000).toISOString(); }", "0",
       R"("1970-01-02T00:00:00.000Z")"},
      {"function run() { return [typeof console, typeof setTimeout, typeof require, "
       "typeof fetch, typeof print]; }",
       "0", R"(["undefined","undefined","undefined","undefined","undefined"])"},
      {"function run() { return Math.random(); }", "0", "", "TypeError: 随机数不是纯计算输入"},
      {"function run() { try { Math.random(); } catch (e) { return [e instanceof TypeError, "
       "e.message]; } }",
       "0", R"([true,"随机数不是纯计算输入"])"},
      {"function run() { undeclared = 1; return 1; }", "0", "",
       "ReferenceError: Can't find variable: undeclared"},
      {"function run() { throw new Error('坏了'); }", "0", "", "Error: 坏了"},
  });
}

TEST(RunFunction, RunawayRecursionIsAnErrorNotACrash) {
  auto r = runFunction("function run(n) { return run(n + 1) + 1; }", "0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "RangeError: Maximum call stack size exceeded.");
  // The interpreter is still usable afterwards.
  auto again = runFunction("function run(n) { return n; }", "7");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "7");
}

TEST(RunFunction, CallDepthIsLimitedTo1024NestedCalls) {
  const std::string overflow = "RangeError: Maximum call stack size exceeded.";
  // run itself is the first call: 1,000 nested calls in all.
  const std::string recurse = "function run(n) { return n === 1 ? 1 : 1 + run(n - 1); }";
  const std::string arrows =
      "const down = (n) => n === 0 ? 0 : 1 + down(n - 1);\n"
      "const run = (n) => ({ depth: down(n - 1) + 1 });";
  const std::string methods =
      "class C { step(n) { return n === 0 ? [] : [this.step(n - 1)].flat(); } }\n"
      "function run(n) { return new C().step(n - 1); }";
  check({
      {recurse, "1000", "1000"},
      {recurse, "1024", "1024"},
      {recurse, "1025", "", overflow},
      {recurse, "1200", "", overflow},
      {arrows, "1000", R"({"depth":1000})"},
      {arrows, "1200", "", overflow},
      {methods, "1000", "[]"},
      {methods, "1200", "", overflow},
      // Unwound calls count out again: many shallow calls in a row are fine.
      {"function one() { return 1; }\nfunction run() { let s = 0; for (let i = 0; i < 5000; i++) "
       "s += one(); return s; }",
       "0", "5000"},
      // Caught at depth, the count is right again afterwards.
      {"function f(n) { return f(n + 1); }\nfunction run() { try { f(0); } catch (e) {} "
       "return [run.length, (function g(n) { return n ? g(n - 1) : 'ok'; })(1000)]; }",
       "0", R"([0,"ok"])"},
  });
}

TEST(RunFunction, OnlyStandardBuiltIns) {
  check({
      {"function run() { return [typeof WebAssembly, 'WebAssembly' in globalThis]; }", "0",
       "[\"undefined\",false]"},
  });
}

TEST(RunFunction, ExceptionsKeepTheirMessage) {
  check({
      // A lone surrogate reads as U+FFFD instead of losing the whole text.
      {"function run() { throw new Error('a\\ud800b'); }", "0", "", "Error: a\xEF\xBF\xBD" "b"},
      {"function run() { throw 'x\\udc00'; }", "0", "", "x\xEF\xBF\xBD"},
      {"function run() { throw new Error(''); }", "0", "", "Error"},
      {"function run() { throw ''; }", "0", "", "uncaught exception: \"\""},
      // A result holding one is written with the escape, which every reader accepts.
      {"function run() { return 'x\\ud800y'; }", "0", R"("x\ud800y")"},
  });
}

TEST(RunFunction, CompileFailuresComeFirst) {
  auto r = runFunction("async function run() { return 1; }", "0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "run 需要同步返回 JSON");
  auto bad = runFunction("function run(i) { return i; }", "{not json");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("SyntaxError"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace tw::engine
