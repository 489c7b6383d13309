#include "server/respond.h"

#include <gtest/gtest.h>

#include "fake_http.h"

namespace tw::server {

struct Rename {
  std::int64_t version = 0;
  std::string previous;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Rename, (), (version, previous, name))

namespace {

using testing::FakeRequest;
using testing::Recorder;

TEST(Result, ErrorKindsMapToStatusThroughAnyWrapping) {
  struct Case {
    Error err;
    int status;
  } cases[] = {
      {ErrNotFound, 404},
      {ErrConflict.detail("运行已变化"), 409},
      {wrap("保存失败：", ErrConflict.detail("x"), "（重试）"), 409},
      {ErrInvalid.detailAscii("bad"), 400},
      {ErrWebhookAuth, 403},
      {ErrVaultLocked, 500},
      {Error("disk full"), 500},
  };
  for (const auto& c : cases) {
    Recorder w;
    result(w, Status(fail(c.err)), R"({"ok":true})");
    EXPECT_EQ(w.status(), c.status) << c.err.message();
    EXPECT_EQ(w.body, "{\"error\":" + json::quote(c.err.message()) + "}\n");
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(Result, SuccessWritesTheValueWithALineEndAndHtmlSafeEscapes) {
  Recorder w;
  result(w, Result<std::vector<std::string>>(std::vector<std::string>{"<a&b>"}));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "[\"\\u003ca\\u0026b\\u003e\"]\n");
}

TEST(LimitedBody, DecodesOneObjectWithCaseInsensitiveKeys) {
  FakeRequest r("POST", "/x", R"( {"VERSION":3,"previous":"a","Name":"b"} )");
  Recorder w;
  Rename dest;
  ASSERT_TRUE(limitedBody(w, r.req, dest, MiB));
  EXPECT_EQ(dest.version, 3);
  EXPECT_EQ(dest.previous, "a");
  EXPECT_EQ(dest.name, "b");
  EXPECT_TRUE(w.body.empty());
}

TEST(LimitedBody, RefusalsAndTheirTexts) {
  struct Case {
    const char* body;
    std::string_view error;
  } cases[] = {
      {"", kNeedValidJson},
      {"   \n", kNeedValidJson},
      {"{", kNeedValidJson},
      {R"({"version":1,"extra":true})", kNeedValidJson},
      {R"({"version":"1"})", kNeedValidJson},
      {R"([1,2])", kNeedValidJson},
      {R"(12)", kNeedValidJson},
      {R"({"version":1} x)", kOnlyOneValue},
      {R"({"version":1}{"version":2})", kOnlyOneValue},
      {R"({"version":1} 2)", kOnlyOneValue},
      {R"({"version":1}])", kOnlyOneValue},
      {R"({"extra":1}{"version":2})", kNeedValidJson},  // the first value decides first
      {"{\"name\":\"a}\"}{}", kOnlyOneValue},           // brackets inside strings do not count
      {"{\"name\":\"a\\\"}\"} {}", kOnlyOneValue},      // nor escaped quotes
  };
  for (const auto& c : cases) {
    FakeRequest r("POST", "/x", c.body);
    Recorder w;
    Rename dest;
    EXPECT_FALSE(limitedBody(w, r.req, dest, MiB)) << c.body;
    EXPECT_EQ(w.status(), 400) << c.body;
    EXPECT_EQ(w.body, "{\"error\":" + json::quote(c.error) + "}\n") << c.body;
  }
}

TEST(LimitedBody, NullLeavesTheRecordEmptyAndTrailingSpaceIsFine) {
  for (const char* body : {"null", "{}\r\n\t "}) {
    FakeRequest r("POST", "/x", body);
    Recorder w;
    Rename dest;
    EXPECT_TRUE(limitedBody(w, r.req, dest, MiB)) << body;
    EXPECT_EQ(dest.version, 0);
  }
}

TEST(LimitedBody, StopsReadingAtTheLimit) {
  std::string big = R"({"name":")" + std::string(5000, 'a') + R"("})";
  FakeRequest r("POST", "/x", big);
  Recorder w;
  Rename dest;
  EXPECT_FALSE(limitedBody(w, r.req, dest, 1000));
  EXPECT_EQ(w.status(), 400);
  EXPECT_NE(w.body.find(std::string(kNeedValidJson)), std::string::npos);
  // Never buffered much beyond the limit: one read chunk at most.
  EXPECT_LE(r.body.bytesRead(), 1000u + 16384u);

  FakeRequest exact("POST", "/x", big);
  Recorder w2;
  EXPECT_TRUE(limitedBody(w2, exact.req, dest, big.size()));
}

TEST(SplitFirstValue, FindsTheEndOfScalarsByTheGrammar) {
  struct Case {
    const char* text;
    const char* value;
    const char* rest;
  } cases[] = {
      {"true false", "true", " false"}, {"truex", "true", "x"},
      {"-1.5e+3]", "-1.5e+3", "]"},     {"01", "0", "1"},
      {"\"a\\\\\"b", "\"a\\\\\"", "b"}, {"[[]]]", "[[]]", "]"},
  };
  for (const auto& c : cases) {
    auto f = splitFirstValue(c.text);
    ASSERT_TRUE(f.ok) << c.text;
    EXPECT_EQ(f.value, c.value) << c.text;
    EXPECT_EQ(f.rest, c.rest) << c.text;
  }
  EXPECT_FALSE(splitFirstValue("  ").ok);
  EXPECT_FALSE(splitFirstValue("x{}").ok);
}

TEST(Wire, QueryValues) {
  EXPECT_EQ(queryValue("view=board", "view"), "board");
  EXPECT_EQ(queryValue("a=1&view=b%20c+d&view=2", "view"), "b c d");
  EXPECT_EQ(queryValue("view", "view"), "");
  EXPECT_EQ(queryValue("views=1", "view"), std::nullopt);
  EXPECT_EQ(queryValue("view=%zz&view=ok", "view"), "ok");
  EXPECT_EQ(queryValue("", "view"), std::nullopt);
}

TEST(Wire, DecimalsAsParseIntReadsThem) {
  EXPECT_EQ(parseDecimal("42"), 42);
  EXPECT_EQ(parseDecimal("+7"), 7);
  EXPECT_EQ(parseDecimal("-3"), -3);
  EXPECT_EQ(parseDecimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseDecimal("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "1.0", " 1", "1e3", "0x10", "9223372036854775808"})
    EXPECT_EQ(parseDecimal(bad), std::nullopt) << bad;
}

TEST(Wire, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
}

TEST(Wire, AttachmentFilenames) {
  EXPECT_EQ(attachmentDisposition("restock.json"), "attachment; filename=restock.json");
  EXPECT_EQ(attachmentDisposition("my report.md"), "attachment; filename=\"my report.md\"");
  EXPECT_EQ(attachmentDisposition("a\"b\\c"), "attachment; filename=\"a\\\"b\\\\c\"");
  EXPECT_EQ(attachmentDisposition("周报.MD"), "attachment; filename*=utf-8''%E5%91%A8%E6%8A%A5.MD");
  EXPECT_EQ(attachmentDisposition("a b/周.md"),
            "attachment; filename*=utf-8''a%20b%2F%E5%91%A8.md");
  EXPECT_EQ(attachmentDisposition("x\r\ny"), "attachment; filename*=utf-8''x%0D%0Ay");
}

}  // namespace
}  // namespace tw::server
