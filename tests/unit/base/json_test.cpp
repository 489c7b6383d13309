#include <gtest/gtest.h>

#include "base/json.h"

namespace demo {
struct Inner {
  std::string name;
  int count = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (name, count))

struct Record {
  std::string id;
  std::string note;
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, int> scores;
  tw::json::RawJson default_;
  std::optional<double> minimum;
  std::vector<Inner> items;
  bool flag = false;
};
BOOST_DESCRIBE_STRUCT(Record, (), (id, note, tags, scores, default_, minimum, items, flag))
TW_JSON_OMITEMPTY(Record, note, tags, scores, default_, minimum, flag)
struct Pair {
  std::string Name;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(Pair, (), (Name, name))

// An embedded record written in place, in the middle of its container.
struct Outer {
  std::string shortId;
  Inner inner;
  std::int64_t version = 0;
  std::optional<Inner> draft;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (shortId, inner, version, draft))
TW_JSON_OMITEMPTY(Outer, draft)
TW_JSON_INLINE(Outer, inner)
struct Card {
  bool flag = false;
  std::string Name;  // folds to the inlined "name", which matches exactly
  Outer outer;
  std::vector<int> runs;
};
BOOST_DESCRIBE_STRUCT(Card, (), (flag, Name, outer, runs))
TW_JSON_OMITEMPTY(Card, flag, Name)
TW_JSON_INLINE(Card, outer)
struct Holder {
  tw::json::Shared<Inner> inner;
  tw::json::Shared<Inner> extra;
  tw::json::Shared<Inner> plain;
};
BOOST_DESCRIBE_STRUCT(Holder, (), (inner, extra, plain))
TW_JSON_OMITEMPTY(Holder, extra)
TW_JSON_INLINE(Holder, inner)
struct Listed {
  tw::json::OptionalList<std::string> cats;
  tw::json::OptionalList<std::string> kept;
};
BOOST_DESCRIBE_STRUCT(Listed, (), (cats, kept))
TW_JSON_OMITEMPTY(Listed, cats)
}  // namespace demo

namespace tw::json {
namespace {

TEST(Json, RecordRoundTripKeepsOrderLexemesAndEmptiness) {
  demo::Record r;
  ASSERT_TRUE(decode(
      R"({"ID":"a","default": 1.50 ,"tags":[],"minimum":0,"scores":{"b":2,"a":1},"items":[{"name":"x"}]})",
      r));
  EXPECT_EQ(r.id, "a");  // case-insensitive match
  EXPECT_EQ(r.default_.text, "1.50");
  ASSERT_TRUE(r.tags.has_value());  // present but empty
  EXPECT_TRUE(r.tags->empty());
  ASSERT_TRUE(r.minimum.has_value());  // zero, not absent
  EXPECT_EQ(
      encode(r),
      R"({"id":"a","tags":[],"scores":{"a":1,"b":2},"default":1.50,"minimum":0,"items":[{"name":"x","count":0}]})");

  demo::Record empty;
  EXPECT_EQ(encode(empty), R"({"id":"","items":[]})");
}

TEST(Json, ExactNameWinsOverCaseFolding) {
  demo::Pair p;
  ASSERT_TRUE(decode(R"({"name":"exact","NAME":"folded"})", p));
  EXPECT_EQ(p.name, "exact");
  EXPECT_EQ(p.Name, "folded");  // the first member that matches without case
  demo::Inner in;
  ASSERT_TRUE(decode(R"({"workflow_id":1,"NaMe":"x"})", in));
  EXPECT_EQ(in.name, "x");
}

TEST(Json, RefusesUnknownMembersWhenAsked) {
  demo::Inner in;
  EXPECT_TRUE(decode(R"({"name":"x","extra":1})", in));
  auto st = decode(R"({"name":"x","extra":1})", in, {.refuseUnknown = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(json: unknown field "extra")");
}

TEST(Json, TypeErrors) {
  demo::Inner in;
  struct Case {
    const char* text;
  } cases[] = {{R"({"count":1.5})"},
               {R"({"count":"1"})"},
               {R"({"count":1e2})"},
               {R"({"count":99999999999})"},
               {R"({"name":3})"},
               {"[1]"},
               {"{} x"},
               {"{"}};
  for (const auto& c : cases) EXPECT_FALSE(decode(c.text, in)) << c.text;
}

TEST(Json, StringEscapingIsHtmlSafe) {
  EXPECT_EQ(quote("<a&b>"), R"("\u003ca\u0026b\u003e")");
  EXPECT_EQ(quote("q\"\\\n\t\x01"), R"("q\"\\\n\t\u0001")");
  EXPECT_EQ(quote("\xe2\x80\xa8"), R"("\u2028")");
  EXPECT_EQ(quote("ok\xff"), R"("ok\ufffd")");
  EXPECT_EQ(quote("中文"), "\"中文\"");
}

// Plain text is copied a stretch at a time: each kind of byte that ends a stretch is still
// written as it must be, and so is the text after it.
TEST(Json, PlainStretchesEndAtEveryByteThatNeedsCare) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases{
      {"abc\"def", R"("abc\"def")"},
      {"abc\\def", R"("abc\\def")"},
      {"abc<def", R"("abc\u003cdef")"},
      {"abc>def", R"("abc\u003edef")"},
      {"abc&def", R"("abc\u0026def")"},
      {"abc\ndef", R"("abc\ndef")"},
      {std::string("abc\0def", 7), R"("abc\u0000def")"},
      {"abc\x1f" "def", R"("abc\u001fdef")"},
      {"abc\x7f" "def", "\"abc\x7f" "def\""},
      {"abc中def", "\"abc中def\""},
      {"abc\xe2\x80\xa9" "def", R"("abc\u2029def")"},
      {"abc\xc3" "def", R"("abc\ufffddef")"},
      {"plain to the end", R"("plain to the end")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Json, NumbersPrintLikeTheReferenceEncoder) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1, "1"},        {1.5, "1.5"},           {0.1, "0.1"},   {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {0.000001, "0.000001"}, {1e-7, "1e-7"}, {-2.5e-10, "-2.5e-10"},
      {0, "0"}};
  for (const auto& c : cases) {
    std::string out;
    numberTo(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

// Found by fuzzing: "-0" read as the integer 0 wrote back as "0", so writing what was read was
// not a fixed point.
TEST(Json, GenericValueKeepsNegativeZero) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"-0", "-0"}, {"-0e4", "-0"}, {"[-0,0,-1,-0.0]", "[-0,0,-1,-0]"}};
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in;
    std::string once = write(*v);
    EXPECT_EQ(once, c.want) << c.in;
    auto again = parse(once);
    ASSERT_TRUE(again);
    EXPECT_EQ(write(*again), once) << c.in;
  }
}

TEST(Json, RawJsonCompactsAndKeepsLexemes) {
  auto r = RawJson::from(" { \"a\" : [ 1.50 , 2e3 ] , \"b\":\"<\" } ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, R"({"a":[1.50,2e3],"b":"\u003c"})");
  EXPECT_FALSE(RawJson::from("1 2"));
  EXPECT_FALSE(RawJson::from(""));
}

TEST(Json, DepthIsLimitedAndNeverRecursive) {
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto t = parseTree(nested(kMaxJsonDepth));
  ASSERT_TRUE(t);
  EXPECT_EQ(write(*t), nested(kMaxJsonDepth));
  // Far past the limit (and past what a small stack would survive if read recursively).
  for (std::size_t n : {kMaxJsonDepth + 1, std::size_t(200000)}) {
    auto deep = parseTree(nested(n));
    ASSERT_FALSE(deep) << n;
    EXPECT_EQ(deep.error().message(),
              "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    EXPECT_FALSE(valid(nested(n)));
  }
  // A step's value gets less room than the records that carry it.
  EXPECT_TRUE(valid(nested(kMaxValueDepth), kMaxValueDepth));
  EXPECT_FALSE(valid(nested(kMaxValueDepth + 1), kMaxValueDepth));
  EXPECT_FALSE(valid("{\"a\":" + nested(kMaxValueDepth) + "}", kMaxValueDepth));
}

TEST(Json, GrammarIsJsons) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"("x\ud800y")", true},      // a lone leading surrogate
      {R"("\udc00")", true},        // a lone trailing surrogate
      {R"("\ud83d\ude00")", true},  // a pair
      {"1e999999999999", true},     // an exponent no double holds
      {"-0.0E-0", true},
      {" [1, {\"a\": null}] ", true},
      {"\"\xF0\x9F\x98\x80\"", true},
      {"\"\xC3\"", false},          // not UTF-8
      {"\"\xED\xA0\x80\"", false},  // an encoded surrogate is not UTF-8 either
      {R"("\ud80")", false},
      {R"("\x")", false},
      {"\"a\nb\"", false},
      {"[1,]", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"nul", false},
      {"[1] 2", false},
      {"", false},
      {"\xEF\xBB\xBF"
       "1",
       false},  // a byte-order mark is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(valid(c.text)), c.ok) << c.text;
    EXPECT_EQ(bool(parseTree(c.text)), c.ok) << c.text;
    EXPECT_EQ(bool(RawJson::from(c.text)), c.ok) << c.text;
  }
}

TEST(Json, LoneSurrogatesDecodeAsReplacementAndRawValuesKeepThem) {
  auto t = parseTree(R"({"s":"x\ud800y","k\udfff":"\ud83d\ude00","n":1e999999})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->find("s")->text, "x\xEF\xBF\xBDy");
  EXPECT_EQ(t->members[1].first, "k\xEF\xBF\xBD");
  EXPECT_EQ(t->find("k\xEF\xBF\xBD")->text, "\xF0\x9F\x98\x80");
  // Raw values keep what was written; the pair is one character and reads back the same.
  EXPECT_EQ(write(*t),
            "{\"s\":\"x\\ud800y\",\"k\xEF\xBF\xBD\":\"\xF0\x9F\x98\x80\",\"n\":1e999999}");
  auto raw = RawJson::from(R"([ "a<\udbff" ])");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->text, R"(["a\u003c\udbff"])");
  // Decoded into a record, the string is text.
  std::map<std::string, std::string> m;
  ASSERT_TRUE(decode(R"({"a":"\udbff!"})", m));
  EXPECT_EQ(m["a"], "\xEF\xBF\xBD!");
}

TEST(Json, Duplicates) {
  auto dup = parseTree(R"({"a":{"x":1,"x":2}})");
  ASSERT_TRUE(dup);
  EXPECT_TRUE(hasDuplicateKeys(*dup));
  EXPECT_EQ(dup->find("a")->find("x")->text, "2");
  EXPECT_FALSE(hasDuplicateKeys(*parseTree(R"({"a":1,"b":{"a":2}})")));
}

TEST(Json, SharedRecordsAreWrittenAsTheRecord) {
  demo::Holder h;
  EXPECT_EQ(encode(h), R"({"name":"","count":0,"plain":null})");
  h.inner.ptr = std::make_shared<const demo::Inner>(demo::Inner{"a", 1});
  h.extra = h.inner;
  h.plain.ptr = std::make_shared<const demo::Inner>(demo::Inner{"b", 2});
  EXPECT_EQ(encode(h),
            R"({"name":"a","count":1,"extra":{"name":"a","count":1},"plain":{"name":"b","count":2}})");
}

TEST(Json, InlinedRecordsAreFlattenedInPlace) {
  demo::Card c;
  c.outer.shortId = "#1";
  c.outer.inner = {"x", 2};
  c.outer.version = 3;
  c.outer.draft = demo::Inner{"d", 0};
  c.runs = {1};
  // Two levels deep; the inner members sit where the member was declared.
  const std::string want =
      R"({"shortId":"#1","name":"x","count":2,"version":3,"draft":{"name":"d","count":0},"runs":[1]})";
  EXPECT_EQ(encode(c), want);

  demo::Card back;
  ASSERT_TRUE(decode(R"({"name":"y","COUNT":7,"version":4,"runs":[],"flag":true})", back));
  EXPECT_EQ(back.outer.inner.name, "y");  // an exact name anywhere wins over case folding
  EXPECT_EQ(back.Name, "");
  EXPECT_EQ(back.outer.inner.count, 7);
  EXPECT_EQ(back.outer.version, 4);
  EXPECT_TRUE(back.flag);

  demo::Card strict;
  auto refused = decode(R"({"name":"y","other":1})", strict, {.refuseUnknown = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "json: unknown field \"other\"");
}

TEST(Json, OptionalListTellsGivenFromMissingButIsOmittedWhenEmpty) {
  struct Case {
    const char* in;
    bool present;
    std::size_t size;
    const char* out;
  } cases[] = {
      {R"({})", false, 0, R"({"kept":null})"},
      {R"({"cats":null,"kept":[]})", false, 0, R"({"kept":[]})"},
      {R"({"cats":[]})", true, 0, R"({"kept":null})"},
      {R"({"cats":["a","b"]})", true, 2, R"({"cats":["a","b"],"kept":null})"},
  };
  for (const auto& c : cases) {
    demo::Listed l;
    ASSERT_TRUE(decode(c.in, l)) << c.in;
    EXPECT_EQ(l.cats.has_value(), c.present) << c.in;
    if (l.cats) {
      EXPECT_EQ(l.cats->size(), c.size) << c.in;
    }
    EXPECT_EQ(encode(l), c.out) << c.in;
  }
}

TEST(Json, NumbersReadLikeTheReferenceDecoder) {
  EXPECT_EQ(parseNumber("1.50"), 1.5);
  EXPECT_EQ(parseNumber("-0"), 0.0);
  EXPECT_EQ(parseNumber("1e-400"), 0.0);   // underflow reads as zero
  EXPECT_GT(*parseNumber("5e-324"), 0.0);  // smallest subnormal
  EXPECT_FALSE(parseNumber("1e400"));      // overflow fails
  EXPECT_FALSE(parseNumber("-1e400"));
  EXPECT_FALSE(parseNumber("1x"));
  EXPECT_FALSE(parseNumber(""));
  demo::Record r;
  ASSERT_TRUE(decode(R"({"minimum":1e-400})", r));
  EXPECT_EQ(r.minimum, 0.0);
  EXPECT_FALSE(decode(R"({"minimum":1e400})", r));
}

}  // namespace
}  // namespace tw::json
