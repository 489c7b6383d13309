#pragma once
// Agent access tokens are kept only as digests: SHA-256 over the token's 64 characters as text
// (not over the bytes they encode). The same digest is the caller fingerprint that binds an
// agent's runs to the token that started them.
#include <array>
#include <cstddef>
#include <string_view>

namespace tw::agent {

inline constexpr std::size_t kTokenLength = 64;

using TokenDigest = std::array<unsigned char, 32>;

TokenDigest DigestToken(std::string_view token);

// Compares two digests without an early exit.
bool DigestsEqual(const TokenDigest& a, const TokenDigest& b);
// The same for a stored digest of any length (a stored value of the wrong length never matches).
bool DigestsEqual(const TokenDigest& a, std::string_view stored);

// The token of an Authorization header as the caller fingerprint reads it: the text after the
// first space with surrounding white space removed; empty without a space.
std::string_view CallerToken(std::string_view authorization);

}  // namespace tw::agent
