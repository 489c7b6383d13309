#include "local/webhook_body.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::local {
namespace {

std::string hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(WebhookBody, CanonicalForm) {
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {" { \"b\" : 1 , \"a\" : [ 1.50 , 1e5, -0 ] } ", "{\"a\":[1.50,1e5,-0],\"b\":1}"},
      {"{\"a\":[1.50,1e5,-0],\"b\":1}", "{\"a\":[1.50,1e5,-0],\"b\":1}"},
      {"{\"z\":{\"y\":true,\"x\":null},\"B\":\"\",\"a\":{}}",
       "{\"B\":\"\",\"a\":{},\"z\":{\"x\":null,\"y\":true}}"},
      {"\"<a&b>\"", "\"\\u003ca\\u0026b\\u003e\""},
      {"\"\xE2\x80\xA8|\xE2\x80\xA9\"", "\"\\u2028|\\u2029\""},
      {"\"\\u0041\\n\"", "\"A\\n\""},
      {"[[[]],{}]", "[[[]],{}]"},
      {"12345678901234567890123", "12345678901234567890123"},
  };
  for (const auto& c : cases) {
    auto got = canonicalPayload(c.body);
    ASSERT_TRUE(got) << c.body << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

TEST(WebhookBody, RefusedBeforeAnythingIsStored) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  const std::string cases[] = {
      "{\"a\":1,\"a\":1}",             // a repeat would collapse in the digest
      "[{\"k\":{\"x\":1,\"x\":2}}]",   // at any depth
      "\"\xFF\"",                      // invalid UTF-8
      "\"\xED\xA0\x80\"",              // an encoded surrogate
      "{\"a\":\"\xC0\xAF\"}",          // an overlong form
      deep,                            // deeper than the JSON limits
      "{\"a\":1} {\"b\":2}",           // two values
      "{\"a\":",                       // cut short
      "undefined",
  };
  for (const auto& body : cases) {
    auto got = readWebhookBody(body);
    ASSERT_FALSE(got) << body.substr(0, 40);
    EXPECT_TRUE(got.error().is(ErrInvalid));
    EXPECT_EQ(got.error().message(), "工作流定义无效：Webhook 请求需要有效 JSON");
  }
}

TEST(WebhookBody, InputKeepsTheBodyAndBlankIsNull) {
  const struct {
    std::string body, input, canonical;
  } cases[] = {
      {"", "null", "null"},
      {" \r\n\t", "null", "null"},
      {" {\"b\":2, \"a\":1} ", " {\"b\":2, \"a\":1} ", "{\"a\":1,\"b\":2}"},
      {"[1.0]", "[1.0]", "[1.0]"},
  };
  for (const auto& c : cases) {
    auto got = readWebhookBody(c.body);
    ASSERT_TRUE(got) << c.body;
    EXPECT_EQ(got->input, c.input);
    EXPECT_EQ(got->canonical, c.canonical);
  }
  // Reordered members and spacing give the same digest; another value does not.
  auto a = readWebhookBody("{\"id\":7,\"tags\":[\"x\"]}");
  auto b = readWebhookBody("{ \"tags\" : [ \"x\" ] , \"id\" : 7 }");
  auto c = readWebhookBody("{\"id\":7.0,\"tags\":[\"x\"]}");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(sha256(a->canonical), sha256(b->canonical));
  EXPECT_NE(sha256(a->canonical), sha256(c->canonical));
}

TEST(WebhookDigest, Sha256AndComparison) {
  EXPECT_EQ(hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Digest d = sha256("token");
  const std::string stored(reinterpret_cast<const char*>(d.data()), d.size());
  EXPECT_TRUE(digestMatches(stored, d));
  for (std::size_t at : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
    std::string changed = stored;
    changed[at] = static_cast<char>(changed[at] ^ 1);
    EXPECT_FALSE(digestMatches(changed, d)) << at;
  }
  EXPECT_FALSE(digestMatches(stored.substr(0, 31), d));
  EXPECT_FALSE(digestMatches(stored + "x", d));
  EXPECT_FALSE(digestMatches("", d));
}

}  // namespace
}  // namespace tw::local
