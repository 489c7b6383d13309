#include "local/sealing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/json.h"
#include "base/token.h"

namespace tw::local {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const char* const kOpenFailed = "message authentication failed";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void wipe(Bytes& b) {
  OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

CredentialCipher::~CredentialCipher() {
  wipe(key_);
}

CredentialCipher::CredentialCipher(CredentialCipher&& other) noexcept : key_(other.key_) {
  wipe(other.key_);
}

Result<CredentialCipher> credentialCipher(const Bytes& key) {
  if (key.size() != kMasterKeyBytes) return fail("crypto/aes: invalid key size");
  return CredentialCipher(key);
}

Result<Bytes> CredentialCipher::seal(std::string_view plaintext,
                                     std::string_view associated) const {
  Bytes out(kNonceBytes + plaintext.size() + kTagBytes);
  randomBytes(out.data(), kNonceBytes);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* data = reinterpret_cast<const unsigned char*>(plaintext.data());
  auto* aad = reinterpret_cast<const unsigned char*>(associated.data());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(associated.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &len, data,
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kNonceBytes + plaintext.size()) != 1) {
    wipe(out);
    return fail("crypto/aes: seal failed");
  }
  return out;
}

Result<std::string> CredentialCipher::open(const Bytes& sealed, std::string_view associated) const {
  if (sealed.size() < kSealOverhead) return fail(kOpenFailed);
  const std::size_t n = sealed.size() - kSealOverhead;
  std::string plain(n, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* aad = reinterpret_cast<const unsigned char*>(associated.data());
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The tag buffer must be writable for OpenSSL's interface; it is only read.
  unsigned char tag[kTagBytes];
  std::copy(sealed.end() - kTagBytes, sealed.end(), tag);
  bool good =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), sealed.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(associated.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, sealed.data() + kNonceBytes, static_cast<int>(n)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
  if (!good) {
    wipe(plain);
    return fail(kOpenFailed);
  }
  return plain;
}

std::string secretContext(std::string_view id, std::string_view name, std::string_view origin,
                          std::string_view header, std::string_view scheme,
                          std::string_view baseURL, std::string_view model) {
  (void)name;  // not bound: a rename keeps the secret
  (void)baseURL;
  (void)model;
  const std::string lowerHeader = lower(header);
  std::string out = "[";
  json::quoteTo(out, kSecretContextLabel);
  for (std::string_view part : {id, origin, std::string_view(lowerHeader), scheme}) {
    out.push_back(',');
    json::quoteTo(out, part);
  }
  out.push_back(']');
  return out;
}

}  // namespace tw::local
