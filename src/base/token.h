#pragma once
#include <chrono>
#include <string>

namespace tw {

// 32 bytes from the system's secure random source as 64 lowercase hex characters.
// Aborts the program if the random source fails.
std::string Token();

// Fills `out` with secure random bytes; aborts on failure.
void randomBytes(void* out, std::size_t n);

// The current UTC time as RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string stamp();
std::string stampOf(std::chrono::system_clock::time_point t);

std::string hexEncode(const void* data, std::size_t n);

}  // namespace tw
