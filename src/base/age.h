#pragma once
// The age v1 encrypted file format with one scrypt (passphrase) recipient, streaming both ways.
//
// Encryption writes the header at once and then the payload in 64 KiB chunks as they fill;
// decryption reads and checks the whole header first (format, work factor, file key, header MAC)
// and then hands out plaintext chunk by chunk, each authenticated before any of it is returned.
// Nothing holds more than one chunk. Derived keys are wiped when an object ends; the password is
// only borrowed for the key derivation and never kept.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tw::age {

// The scrypt work factor (log2 of the cost) written by encryption.
inline constexpr int kWorkFactor = 18;
// The largest work factor decryption accepts by default.
inline constexpr int kMaxWorkFactor = 18;
// Plaintext bytes per payload chunk.
inline constexpr std::size_t kChunkSize = 64 * 1024;
// Limits on what decryption reads as header before giving up.
inline constexpr std::size_t kMaxHeaderLine = 1024;
inline constexpr std::size_t kMaxHeader = 16 * 1024;

// The kind of every decryption failure: not an age file, a malformed or over-long header, a
// refused work factor, a wrong passphrase, a damaged, truncated or extended payload.
extern const Error ErrDecrypt;

// Receives output bytes; an error ends the stream.
using Sink = std::function<Status(std::span<const std::uint8_t>)>;
// Fills at most the given span; 0 means end of input.
using Source = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

class Encryptor {
 public:
  // Derives the wrapping key (scrypt, 2^workFactor) and writes the header to `sink`.
  static Result<std::unique_ptr<Encryptor>> begin(std::string_view password, Sink sink,
                                                  int workFactor = kWorkFactor);
  ~Encryptor();
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  Status write(std::span<const std::uint8_t> data);
  // Writes the final chunk. Nothing may be written after it.
  Status finish();

  struct Impl;

 private:
  explicit Encryptor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Decryptor {
 public:
  // Reads and checks the header, unwrapping the file key with `password`. A work factor above
  // `maxWorkFactor` is refused before any scrypt work is done.
  static Result<std::unique_ptr<Decryptor>> open(Source source, std::string_view password,
                                                 int maxWorkFactor = kMaxWorkFactor);
  ~Decryptor();
  Decryptor(const Decryptor&) = delete;
  Decryptor& operator=(const Decryptor&) = delete;

  // Fills `out` with authenticated plaintext; 0 at the end, which is only reached after the
  // final chunk has been verified and the input has ended right after it.
  Result<std::size_t> read(std::span<std::uint8_t> out);

  struct Impl;

 private:
  explicit Decryptor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::age
