#include "agent/token_digest.h"

#include <gtest/gtest.h>

#include "base/token.h"

namespace tw::agent {
namespace {

constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(TokenDigest, IsSha256OverTheTokenText) {
  TokenDigest d = DigestToken(kToken);
  EXPECT_EQ(hexEncode(d.data(), d.size()),
            "a8ae6e6ee929abea3afcfc5258c8ccd6f85273e0d4626d26c7279f3250f77c8e");
}

TEST(TokenDigest, ComparesWholeDigests) {
  TokenDigest a = DigestToken(kToken);
  TokenDigest b = a;
  EXPECT_TRUE(DigestsEqual(a, b));
  b[31] ^= 1;
  EXPECT_FALSE(DigestsEqual(a, b));
  std::string stored(reinterpret_cast<const char*>(a.data()), a.size());
  EXPECT_TRUE(DigestsEqual(a, stored));
  EXPECT_FALSE(DigestsEqual(a, stored.substr(0, 31)));
  EXPECT_FALSE(DigestsEqual(a, stored + '\0'));
}

TEST(TokenDigest, CallerTokenIsTheTrimmedTextAfterTheFirstSpace) {
  struct Case {
    std::string_view header;
    std::string_view token;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"bearer   abc  ", "abc"},
      {"Bearer \tabc\t", "abc"},
      {"Bearer a b", "a b"},
      {"Bearerabc", ""},
      {"Bearer ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CallerToken(c.header), c.token) << c.header;
}

}  // namespace
}  // namespace tw::agent
