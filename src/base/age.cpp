#include "base/age.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/token.h"

namespace tw::age {

const Error ErrDecrypt = Error::kind("age: cannot decrypt");

namespace {

constexpr std::string_view kIntro = "age-encryption.org/v1";
constexpr std::string_view kScryptLabel = "age-encryption.org/v1/scrypt";
constexpr std::size_t kTag = 16;
constexpr std::size_t kKey = 32;
constexpr std::size_t kFileKey = 16;
constexpr std::size_t kSealedChunk = kChunkSize + kTag;
// scrypt at r=8 needs 128 * 8 * 2^N bytes: 256 MiB at N=18, above OpenSSL's 32 MiB default.
constexpr std::uint64_t kScryptMaxMem = 1ull << 29;

Error damaged(std::string_view why) {
  return ErrDecrypt.detailAscii(why);
}

// A fixed-size secret wiped on destruction.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> b{};
  ~Secret() { OPENSSL_cleanse(b.data(), b.size()); }
  std::uint8_t* data() { return b.data(); }
  const std::uint8_t* data() const { return b.data(); }
  static constexpr std::size_t size() { return N; }
};

// ---- Base64 without padding, canonical only ----

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Refuses padding, foreign characters, an impossible length and unused bits that are not zero,
// so that every byte string has exactly one accepted spelling.
std::optional<std::vector<std::uint8_t>> unb64(std::string_view s) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = b64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// ---- primitives ----

Status hkdf(const std::uint8_t* ikm, std::size_t ikmLen, const std::uint8_t* salt,
            std::size_t saltLen, std::string_view info, std::uint8_t* out, std::size_t outLen) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return fail("age: HKDF unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return fail("age: HKDF unavailable");
  char digest[] = "SHA256";
  static const std::uint8_t kNoSalt = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm), ikmLen),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(saltLen ? salt : &kNoSalt), saltLen),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  int rc = EVP_KDF_derive(ctx, out, outLen, params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return fail("age: HKDF failed");
  return ok();
}

Status scrypt(std::string_view password, const std::uint8_t* salt, std::size_t saltLen,
              int workFactor, std::uint8_t* out, std::size_t outLen) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (!kdf) return fail("age: scrypt unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return fail("age: scrypt unavailable");
  std::uint64_t n = 1ull << workFactor;
  std::uint32_t r = 8, p = 1;
  std::uint64_t maxmem = kScryptMaxMem;
  static const char kEmpty = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.empty() ? &kEmpty : password.data()),
          password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt),
                                        saltLen),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  int rc = EVP_KDF_derive(ctx, out, outLen, params);
  EVP_KDF_CTX_free(ctx);  // clears its copy of the password
  if (rc != 1) return fail("age: scrypt failed");
  return ok();
}

// The scrypt wrapping key for a 16-byte salt.
Status wrapKey(std::string_view password, const std::uint8_t* salt16, int workFactor,
               Secret<kKey>& key) {
  std::array<std::uint8_t, kScryptLabel.size() + 16> salt{};
  std::memcpy(salt.data(), kScryptLabel.data(), kScryptLabel.size());
  std::memcpy(salt.data() + kScryptLabel.size(), salt16, 16);
  return scrypt(password, salt.data(), salt.size(), workFactor, key.data(), key.size());
}

// ChaCha20-Poly1305 with a 12-byte nonce and no associated data. `out` receives n (+16) bytes.
class Aead {
 public:
  Aead() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~Aead() { EVP_CIPHER_CTX_free(ctx_); }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  bool seal(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* in,
            std::size_t n, std::uint8_t* out) {
    int len = 0;
    if (!ctx_ || EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key, nonce) != 1)
      return false;
    if (n && EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) return false;
    if (EVP_EncryptFinal_ex(ctx_, out + len, &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, out + n) == 1;
  }
  // `in` holds n bytes of ciphertext followed by the tag.
  bool open(const std::uint8_t* key, const std::uint8_t* nonce, const std::uint8_t* in,
            std::size_t n, std::uint8_t* out) {
    int len = 0;
    if (!ctx_ || EVP_DecryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key, nonce) != 1)
      return false;
    if (n && EVP_DecryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, const_cast<std::uint8_t*>(in + n)) !=
        1)
      return false;
    return EVP_DecryptFinal_ex(ctx_, out + len, &len) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// The STREAM nonce: an 11-byte big-endian chunk counter and the last-chunk flag.
std::array<std::uint8_t, 12> chunkNonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 10; i >= 3; --i) {
    n[i] = static_cast<std::uint8_t>(counter);
    counter >>= 8;
  }
  n[11] = last ? 1 : 0;
  return n;
}

Status headerMac(const Secret<kFileKey>& fileKey, std::string_view header, std::uint8_t* mac) {
  Secret<kKey> macKey;
  TRY_STATUS(
      hkdf(fileKey.data(), fileKey.size(), nullptr, 0, "header", macKey.data(), macKey.size()));
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()),
            reinterpret_cast<const unsigned char*>(header.data()), header.size(), mac, &len) ||
      len != 32)
    return fail("age: HMAC failed");
  return ok();
}

}  // namespace

// ---- encryption ----

struct Encryptor::Impl {
  Sink sink;
  Secret<kKey> payloadKey;
  Aead aead;
  std::vector<std::uint8_t> plain;   // the chunk being filled
  std::vector<std::uint8_t> sealed;  // one sealed chunk
  std::uint64_t counter = 0;
  bool finished = false;

  ~Impl() { OPENSSL_cleanse(plain.data(), plain.capacity()); }

  Status flush(bool last) {
    auto nonce = chunkNonce(counter++, last);
    if (!aead.seal(payloadKey.data(), nonce.data(), plain.data(), plain.size(), sealed.data()))
      return fail("age: encryption failed");
    TRY_STATUS(sink(std::span<const std::uint8_t>(sealed.data(), plain.size() + kTag)));
    // The next chunk overwrites this one; what is left is wiped when the encryptor ends.
    plain.clear();
    return ok();
  }
};

Encryptor::Encryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encryptor::~Encryptor() = default;

Result<std::unique_ptr<Encryptor>> Encryptor::begin(std::string_view password, Sink sink,
                                                    int workFactor) {
  if (workFactor < 1 || workFactor > 30) return fail("age: work factor out of range");
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);

  Secret<kFileKey> fileKey;
  randomBytes(fileKey.data(), fileKey.size());
  std::array<std::uint8_t, 16> salt{};
  randomBytes(salt.data(), salt.size());

  std::array<std::uint8_t, kFileKey + kTag> wrapped{};
  {
    Secret<kKey> key;
    TRY_STATUS(wrapKey(password, salt.data(), workFactor, key));
    std::array<std::uint8_t, 12> zero{};
    if (!impl->aead.seal(key.data(), zero.data(), fileKey.data(), fileKey.size(), wrapped.data()))
      return fail("age: encryption failed");
  }

  std::string header(kIntro);
  header += "\n-> scrypt " + b64(salt.data(), salt.size()) + " " + std::to_string(workFactor) +
            "\n" + b64(wrapped.data(), wrapped.size()) + "\n---";
  std::array<std::uint8_t, 32> mac{};
  TRY_STATUS(headerMac(fileKey, header, mac.data()));
  header += " " + b64(mac.data(), mac.size()) + "\n";

  std::array<std::uint8_t, 16> nonce{};
  randomBytes(nonce.data(), nonce.size());
  TRY_STATUS(hkdf(fileKey.data(), fileKey.size(), nonce.data(), nonce.size(), "payload",
                  impl->payloadKey.data(), impl->payloadKey.size()));

  TRY_STATUS(impl->sink(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(header.data()), header.size())));
  TRY_STATUS(impl->sink(nonce));
  impl->plain.reserve(kChunkSize);
  impl->sealed.resize(kSealedChunk);
  return std::unique_ptr<Encryptor>(new Encryptor(std::move(impl)));
}

Status Encryptor::write(std::span<const std::uint8_t> data) {
  Impl& s = *impl_;
  if (s.finished) return fail("age: write after finish");
  while (!data.empty()) {
    // A full chunk is sealed only once more data shows it is not the last one.
    if (s.plain.size() == kChunkSize) TRY_STATUS(s.flush(false));
    std::size_t n = std::min(data.size(), kChunkSize - s.plain.size());
    s.plain.insert(s.plain.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
  }
  return ok();
}

Status Encryptor::finish() {
  Impl& s = *impl_;
  if (s.finished) return fail("age: finished twice");
  s.finished = true;
  return s.flush(true);
}

// ---- decryption ----

struct Decryptor::Impl {
  Source source;
  std::vector<std::uint8_t> in;  // read ahead from source, not yet used
  std::size_t inPos = 0;
  bool eof = false;
  Secret<kKey> payloadKey;
  Aead aead;
  std::vector<std::uint8_t> plain;  // the current chunk's plaintext
  std::size_t plainPos = 0;
  std::uint64_t counter = 0;
  bool done = false;

  ~Impl() { OPENSSL_cleanse(plain.data(), plain.capacity()); }

  // Makes at least `want` unread bytes available unless the source ends first.
  Status fill(std::size_t want) {
    if (inPos > 0 && inPos == in.size()) {
      in.clear();
      inPos = 0;
    }
    while (!eof && in.size() - inPos < want) {
      if (inPos > 0) {
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(inPos));
        inPos = 0;
      }
      std::size_t old = in.size();
      in.resize(std::max(old + 4096, want));
      auto got = source(std::span<std::uint8_t>(in.data() + old, in.size() - old));
      if (!got) {
        in.resize(old);
        return fail(got.error());
      }
      in.resize(old + *got);
      if (*got == 0) eof = true;
    }
    return ok();
  }
  std::size_t available() const { return in.size() - inPos; }

  // One header line without its LF; `limit` bounds what the header may still take.
  Result<std::string> line(std::size_t& budget) {
    std::string out;
    for (;;) {
      if (available() == 0) TRY_STATUS(fill(1));
      if (available() == 0) return fail(damaged("header ends early"));
      std::uint8_t c = in[inPos++];
      if (budget == 0) return fail(damaged("header too long"));
      --budget;
      if (c == '\n') return out;
      if (out.size() >= kMaxHeaderLine) return fail(damaged("header line too long"));
      out.push_back(static_cast<char>(c));
    }
  }

  Status nextChunk() {
    // Read one sealed chunk and one byte more: that byte tells whether this chunk is the last.
    TRY_STATUS(fill(kSealedChunk + 1));
    std::size_t n = std::min(available(), kSealedChunk);
    bool last = available() <= kSealedChunk;
    if (n < kTag) return fail(damaged("payload truncated"));
    if (last && n == kTag && counter > 0) return fail(damaged("empty final chunk"));
    plain.resize(n - kTag);
    auto nonce = chunkNonce(counter, last);
    if (!aead.open(payloadKey.data(), nonce.data(), in.data() + inPos, n - kTag, plain.data())) {
      OPENSSL_cleanse(plain.data(), plain.size());
      plain.clear();
      return fail(damaged(last ? "payload damaged or truncated" : "payload damaged"));
    }
    inPos += n;
    ++counter;
    plainPos = 0;
    done = last;
    return ok();
  }
};

Decryptor::Decryptor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Decryptor::~Decryptor() = default;

Result<std::unique_ptr<Decryptor>> Decryptor::open(Source source, std::string_view password,
                                                   int maxWorkFactor) {
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  Impl& s = *impl;
  std::size_t budget = kMaxHeader;
  std::string header;  // the bytes the MAC covers

  std::string intro = TRY(s.line(budget));
  if (intro != kIntro) return fail(damaged("not an age file"));
  header = intro + "\n";

  struct Stanza {
    std::vector<std::string> args;
    std::vector<std::uint8_t> body;
  };
  std::vector<Stanza> stanzas;
  std::string macLine;
  std::string l = TRY(s.line(budget));
  for (;;) {
    if (l.starts_with("---")) {
      macLine = l;
      break;
    }
    if (!l.starts_with("-> ")) return fail(damaged("malformed header line"));
    header += l + "\n";
    Stanza st;
    std::string_view rest = std::string_view(l).substr(3);
    for (;;) {
      std::size_t sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      if (arg.empty()) return fail(damaged("empty stanza argument"));
      for (char c : arg)
        if (c < 0x21 || c > 0x7e) return fail(damaged("invalid stanza argument"));
      st.args.emplace_back(arg);
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
    }
    // The body: full 64-column lines, then one shorter (possibly empty) line.
    std::string body;
    for (;;) {
      std::string b = TRY(s.line(budget));
      header += b + "\n";
      if (b.size() > 64) return fail(damaged("stanza body line too long"));
      body += b;
      if (b.size() < 64) break;
    }
    auto bytes = unb64(body);
    if (!bytes) return fail(damaged("invalid stanza body"));
    st.body = std::move(*bytes);
    stanzas.push_back(std::move(st));
    l = TRY(s.line(budget));
  }
  if (macLine.size() < 4 || macLine[3] != ' ') return fail(damaged("malformed header MAC"));
  header += "---";
  auto mac = unb64(std::string_view(macLine).substr(4));
  if (!mac || mac->size() != 32) return fail(damaged("malformed header MAC"));

  // A passphrase file has exactly one recipient, and it is scrypt.
  if (stanzas.empty()) return fail(damaged("no recipient"));
  if (stanzas.size() != 1 || stanzas[0].args[0] != "scrypt")
    return fail(damaged("not a passphrase-encrypted file"));
  const Stanza& st = stanzas[0];
  if (st.args.size() != 3) return fail(damaged("malformed scrypt stanza"));
  auto salt = unb64(st.args[1]);
  if (!salt || salt->size() != 16) return fail(damaged("malformed scrypt salt"));
  const std::string& wf = st.args[2];
  if (wf.empty() || wf.size() > 2 || wf[0] == '0' ||
      !std::all_of(wf.begin(), wf.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail(damaged("malformed scrypt work factor"));
  int workFactor = std::stoi(wf);
  if (workFactor > maxWorkFactor) return fail(damaged("scrypt work factor too high"));
  if (st.body.size() != kFileKey + kTag) return fail(damaged("malformed scrypt stanza body"));

  Secret<kFileKey> fileKey;
  {
    Secret<kKey> key;
    TRY_STATUS(wrapKey(password, salt->data(), workFactor, key));
    std::array<std::uint8_t, 12> zero{};
    if (!s.aead.open(key.data(), zero.data(), st.body.data(), kFileKey, fileKey.data()))
      return fail(damaged("incorrect passphrase"));
  }
  std::array<std::uint8_t, 32> want{};
  TRY_STATUS(headerMac(fileKey, header, want.data()));
  if (CRYPTO_memcmp(want.data(), mac->data(), 32) != 0) return fail(damaged("header MAC mismatch"));

  TRY_STATUS(s.fill(16));
  if (s.available() < 16) return fail(damaged("payload nonce missing"));
  TRY_STATUS(hkdf(fileKey.data(), fileKey.size(), s.in.data() + s.inPos, 16, "payload",
                  s.payloadKey.data(), s.payloadKey.size()));
  s.inPos += 16;
  s.plain.reserve(kChunkSize);
  return std::unique_ptr<Decryptor>(new Decryptor(std::move(impl)));
}

Result<std::size_t> Decryptor::read(std::span<std::uint8_t> out) {
  Impl& s = *impl_;
  while (s.plainPos == s.plain.size()) {
    if (s.done) return 0;
    TRY_STATUS(s.nextChunk());
  }
  std::size_t n = std::min(out.size(), s.plain.size() - s.plainPos);
  std::memcpy(out.data(), s.plain.data() + s.plainPos, n);
  s.plainPos += n;
  return n;
}

}  // namespace tw::age
