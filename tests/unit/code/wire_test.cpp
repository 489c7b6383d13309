#include "engine/code/wire.h"

#include "base/json.h"

#include <gtest/gtest.h>

namespace tw::engine::wire {
namespace {

TEST(Wire, RequestIsOneCompactLine) {
  std::string line = encodeRequest("function run(i) {\n  return \"<a>\";\n}",
                                   "{\n  \"a b\": [1, 2],\n  \"c\": \"x  y\"\n}\n");
  EXPECT_EQ(
      line,
      R"({"source":"function run(i) {\n  return \"<a>\";\n}","input":{"a b":[1,2],"c":"x  y"}})");
  EXPECT_EQ(encodeRequest("x", ""), R"({"source":"x","input":null})");

  auto back = decodeRequest(line);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->source, "function run(i) {\n  return \"<a>\";\n}");
  EXPECT_EQ(back->input, R"({"a b":[1,2],"c":"x  y"})");
  EXPECT_EQ(back->compiled, "");

  // The program's compile of the source, when it comes along, is the last member.
  line = encodeRequest("s", "1", "\"use strict\";<x>");
  EXPECT_EQ(line, R"({"source":"s","input":1,"compiled":"\"use strict\";<x>"})");
  back = decodeRequest(line);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->compiled, "\"use strict\";<x>");
  EXPECT_FALSE(decodeRequest(R"({"source":"s","compiled":1})"));
}

TEST(Wire, RequestDecoding) {
  struct Case {
    const char* text;
    const char* source;
    const char* input;  // nullptr: expect an error
  } cases[] = {
      {R"({"source":"s","input":1.50})", "s", "1.50"},  // number lexeme kept
      {R"({"SOURCE":"s","Input":[1]})", "s", "[1]"},
      {R"({"source":"a","source":"b","input":2,"extra":{}})", "b", "2"},
      {R"({"input":3,"Source":"folded","source":"exact"})", "exact", "3"},
      {R"({"source":null})", "", "null"},
      {"null", "", "null"},
      {R"( {"source":"s"} )", "s", "null"},
      {R"({"source":1,"input":2})", nullptr, nullptr},
      {R"(["source"])", nullptr, nullptr},
      {R"({"source":"s","input":})", nullptr, nullptr},
      {R"({"source":"s"} {})", nullptr, nullptr},
      {R"({"source":"s","input":01})", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (auto& c : cases) {
    auto r = decodeRequest(c.text);
    if (!c.input) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << " → " << r.error().message();
    EXPECT_EQ(r->source, c.source) << c.text;
    EXPECT_EQ(r->input, c.input) << c.text;
  }
}

TEST(Wire, ResultIsHtmlSafeAndRoundTrips) {
  std::string line = encodeResult({R"({"t":"<b>&</b>"})", ""});
  EXPECT_EQ(line, R"({"output":{"t":"\u003cb\u003e\u0026\u003c/b\u003e"}})");
  EXPECT_EQ(encodeResult({"", "a<b"}), R"({"error":"a\u003cb"})");
  EXPECT_EQ(encodeResult({"", ""}), "{}");

  auto r = decodeResult(line + "\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, R"({"t":"\u003cb\u003e\u0026\u003c/b\u003e"})");  // raw, not re-encoded
  EXPECT_TRUE(r->error.empty());

  auto e = decodeResult(R"({"error":"x","output":null})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error, "x");
  EXPECT_EQ(e->output, "null");

  EXPECT_FALSE(decodeResult(""));
  EXPECT_EQ(decodeResult("").error().message(), "unexpected end of JSON input");
  EXPECT_FALSE(decodeResult("{}\n{}\n"));
  EXPECT_FALSE(decodeResult(R"({"error":5})"));
}

TEST(Wire, ValidatesWithTheProgramsGrammarAndDepth) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(validJson(nested(json::kMaxValueDepth)));
  EXPECT_FALSE(validJson(nested(json::kMaxValueDepth + 1)));
  EXPECT_FALSE(validJson(nested(200000)));  // refused without recursing
  EXPECT_FALSE(decodeResult("{\"output\":" + nested(200000) + "}"));
  // What the worker writes for a lone surrogate is JSON; decoded text gets U+FFFD.
  EXPECT_TRUE(validJson(R"(["x\ud800y", 1e999999])"));
  auto r = decodeResult(R"({"output":"x\ud800y","error":"bad \udfff"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, R"("x\ud800y")");
  EXPECT_EQ(r->error, "bad \xEF\xBF\xBD");
  EXPECT_FALSE(validJson("\"\xC3\""));  // not UTF-8
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"1", true},      {"-0.5e+3", true}, {"\"\\u00e9\\n\"", true}, {"{\"a\":[]}", true},
      {" true ", true}, {"[1,]", false},   {"{\"a\"}", false},       {"\"\\x\"", false},
      {"nul", false},   {"1.", false},     {"\"a\nb\"", false},      {"[1] 2", false},
  };
  for (auto& c : cases) EXPECT_EQ(bool(validJson(c.text)), c.valid) << c.text;
}

}  // namespace
}  // namespace tw::engine::wire
