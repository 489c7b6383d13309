#include "agent/token_digest.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace tw::agent {

TokenDigest DigestToken(std::string_view token) {
  TokenDigest d{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

bool DigestsEqual(const TokenDigest& a, const TokenDigest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool DigestsEqual(const TokenDigest& a, std::string_view stored) {
  if (stored.size() != a.size()) return false;
  return CRYPTO_memcmp(a.data(), stored.data(), a.size()) == 0;
}

std::string_view CallerToken(std::string_view authorization) {
  auto space = authorization.find(' ');
  if (space == std::string_view::npos) return {};
  std::string_view rest = authorization.substr(space + 1);
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto begin = rest.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = rest.find_last_not_of(kSpace);
  return rest.substr(begin, end - begin + 1);
}

}  // namespace tw::agent
