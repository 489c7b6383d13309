#pragma once
// Sealed secrets: AES-256-GCM under the workspace master key. The sealed form is the 12-byte
// nonce, the ciphertext, then the 16-byte tag (n + 28 bytes, no version byte: the version lives
// in the associated data).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw::local {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMasterKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kNonceBytes + kTagBytes;

// Overwrites with zeros in a way the compiler keeps.
void wipe(std::string& s);
void wipe(Bytes& b);

// Wipes a key or plaintext copy when it goes out of scope.
template <class T>
class Wiped {
 public:
  explicit Wiped(T& value) : value_(value) {}
  ~Wiped() { wipe(value_); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  T& value_;
};

// The AEAD over one key. The key copy inside is wiped when the cipher goes.
class CredentialCipher {
 public:
  ~CredentialCipher();
  CredentialCipher(CredentialCipher&& other) noexcept;
  CredentialCipher& operator=(CredentialCipher&&) = delete;
  CredentialCipher(const CredentialCipher&) = delete;

  // A fresh random nonce for every seal.
  Result<Bytes> seal(std::string_view plaintext, std::string_view associated) const;
  // Fails (plain error, no kind) on a wrong key, changed bytes or changed associated data.
  Result<std::string> open(const Bytes& sealed, std::string_view associated) const;

 private:
  friend Result<CredentialCipher> credentialCipher(const Bytes& key);
  explicit CredentialCipher(const Bytes& key) : key_(key) {}
  Bytes key_;
};

// The cipher for a 32-byte key (any other length is an error).
Result<CredentialCipher> credentialCipher(const Bytes& key);

// The associated data of a credential secret: the compact JSON array of a fixed label naming
// the format, the credential ID, the canonical origin, the lower-case header and the scheme.
// The name and the model settings are left out so that renaming a slot keeps its secret.
std::string secretContext(std::string_view id, std::string_view name, std::string_view origin,
                          std::string_view header, std::string_view scheme,
                          std::string_view baseURL, std::string_view model);

inline constexpr std::string_view kSecretContextLabel = "tarnwheel2 sealed credential v1";

}  // namespace tw::local
