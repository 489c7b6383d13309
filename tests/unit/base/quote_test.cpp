#include <gtest/gtest.h>

#include "base/quote.h"

namespace tw {
namespace {

TEST(Quote, QuotesLikeTheFormatVerb) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"ok\xff\xc3", R"("ok\xff\xc3")"},        // invalid and truncated bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // an encoded surrogate is invalid
      {"中文 é ✓ 😀", "\"中文 é ✓ 😀\""},         // printable Unicode kept
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen (format)
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format, astral)
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD is printable
      {"<&>", R"("<&>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteQ(c.in), c.want) << c.want;
}

TEST(Quote, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\n a b \r\v\f"), "a b");
  EXPECT_EQ(trimSpace("\xe3\x80\x80x\xc2\xa0"), "x");      // ideographic space, no-break space
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
  EXPECT_EQ(trimSpace("a\x80 "), "a\x80");
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank(" \xe2\x80\x83 "));
  EXPECT_FALSE(isBlank(" . "));
}

TEST(Quote, DecodesUtf8Strictly) {
  EXPECT_TRUE(validUtf8("héllo 😀"));
  EXPECT_FALSE(validUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(validUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(validUtf8("\xe4\xb8"));          // truncated
  EXPECT_EQ(decodeRune("\xe4\xb8\xad").value, U'中');
  EXPECT_EQ(decodeRune("\xe4\xb8\xad").width, 3u);
  std::string s;
  appendRune(s, U'😀');
  EXPECT_EQ(s, "😀");
}

}  // namespace
}  // namespace tw
