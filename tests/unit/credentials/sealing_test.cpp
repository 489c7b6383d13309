#include "local/sealing.h"

#include <gtest/gtest.h>

#include <functional>

namespace tw::local {
namespace {

Bytes key(std::uint8_t fill) {
  return Bytes(kMasterKeyBytes, fill);
}

std::string context(std::string_view id, std::string_view origin = "https://api.example.com",
                    std::string_view header = "Authorization", std::string_view scheme = "bearer",
                    std::string_view name = "Example") {
  return secretContext(id, name, origin, header, scheme, "", "");
}

TEST(CredentialCipher, SealsIntoNonceCiphertextTagAndOpens) {
  auto cipher = credentialCipher(key(7)).value();
  const std::string ad = context("a");
  for (const std::string& secret :
       {std::string(), std::string("sk-1"), std::string(16384, 'x'), std::string("a\0b\n", 4)}) {
    Bytes sealed = cipher.seal(secret, ad).value();
    ASSERT_EQ(sealed.size(), secret.size() + kSealOverhead);
    EXPECT_EQ(cipher.open(sealed, ad).value(), secret);
    if (secret.size() >= 4) {
      // The plaintext does not show through right after the nonce.
      EXPECT_NE(std::string(sealed.begin() + kNonceBytes, sealed.begin() + kNonceBytes + 4),
                secret.substr(0, 4));
    }
  }
}

TEST(CredentialCipher, TwoSealsDifferAndBothOpen) {
  auto cipher = credentialCipher(key(1)).value();
  const std::string ad = context("a");
  Bytes one = cipher.seal("same secret", ad).value();
  Bytes two = cipher.seal("same secret", ad).value();
  EXPECT_NE(Bytes(one.begin(), one.begin() + kNonceBytes),
            Bytes(two.begin(), two.begin() + kNonceBytes));
  EXPECT_NE(one, two);
  EXPECT_EQ(cipher.open(one, ad).value(), "same secret");
  EXPECT_EQ(cipher.open(two, ad).value(), "same secret");
}

TEST(CredentialCipher, AnyChangeFailsToOpen) {
  auto cipher = credentialCipher(key(2)).value();
  const std::string ad = context("a");
  const Bytes sealed = cipher.seal("secret value", ad).value();
  struct Case {
    const char* what;
    std::function<bool()> opens;
  };
  auto flipped = [&](std::size_t at) {
    Bytes b = sealed;
    b[at] ^= 1;
    return cipher.open(b, ad).has_value();
  };
  const std::vector<Case> cases = {
      {"nonce byte", [&] { return flipped(0); }},
      {"ciphertext byte", [&] { return flipped(kNonceBytes + 3); }},
      {"tag byte", [&] { return flipped(sealed.size() - 1); }},
      {"truncated",
       [&] { return cipher.open(Bytes(sealed.begin(), sealed.end() - 1), ad).has_value(); }},
      {"too short for nonce and tag",
       [&] { return cipher.open(Bytes(kSealOverhead - 1, 0), ad).has_value(); }},
      {"other key", [&] { return credentialCipher(key(3)).value().open(sealed, ad).has_value(); }},
      {"other associated data", [&] { return cipher.open(sealed, context("b")).has_value(); }},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.opens()) << c.what;
}

TEST(CredentialCipher, RefusesKeysOfTheWrongLength) {
  for (std::size_t n : {0u, 16u, 31u, 33u}) EXPECT_FALSE(credentialCipher(Bytes(n, 1))) << n;
}

TEST(SecretContext, BindsIdOriginHeaderAndSchemeOnly) {
  const std::string base = context("a");
  EXPECT_EQ(
      base,
      R"(["tarnwheel2 sealed credential v1","a","https://api.example.com","authorization","bearer"])");
  // Kept: the name, the header's letter case and the model settings.
  EXPECT_EQ(context("a", "https://api.example.com", "AUTHORIZATION", "bearer", "Renamed"), base);
  EXPECT_EQ(secretContext("m", "n", "", "", "model", "https://x.example", "m1"),
            secretContext("m", "other", "", "", "model", "https://y.example", "m2"));
  // Moved: a sealed value opens for exactly one binding.
  const std::vector<std::string> moved = {
      context("b"),
      context("a", "https://api.example.com:8443"),
      context("a", "https://api.example.com", "X-Api-Key"),
      context("a", "https://api.example.com", "Authorization", "raw"),
  };
  auto cipher = credentialCipher(key(9)).value();
  Bytes sealed = cipher.seal("k", base).value();
  for (const std::string& other : moved) {
    EXPECT_NE(other, base);
    EXPECT_FALSE(cipher.open(sealed, other)) << other;
  }
  EXPECT_EQ(cipher
                .open(sealed,
                      context("a", "https://api.example.com", "authorization", "bearer", "Renamed"))
                .value(),
            "k");
  // Field boundaries cannot be shifted: JSON quoting keeps each part whole.
  EXPECT_NE(context("a\",\"b"), context("a", "b\",\"https://api.example.com"));
}

TEST(Wipe, ClearsCopies) {
  std::string s = "secret";
  Bytes b = {1, 2, 3};
  {
    Wiped ws(s);
    Wiped wb(b);
  }
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace tw::local
