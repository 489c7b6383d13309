#pragma once
// The credential vault: the one place that touches the system's secret store. A small key-value
// store addressed by (scope, account). Everything above sees only CredentialVault, so tests and
// systems without a keyring can put another store in its place.
//
// Error contract, for every implementation:
// - Has on a missing item: false, no error. Read and Delete of a missing item:
//   ErrCredentialMissing. Write creates a missing item.
// - A store that is locked or needs the user: ErrVaultLocked (which also is ErrVaultUnavailable),
//   at once, never waiting for the user, except in ReadAuthorized.
// - Any other failure: ErrVaultUnavailable with a detail.
// - A stored value that is empty or longer than kMaxVaultValue bytes cannot be read back
//   (ErrVaultUnavailable).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tw::platform {

inline constexpr std::size_t kMaxVaultValue = 16384;

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  // Whether the item exists, asked without any user interaction.
  virtual Result<bool> Has(std::string_view scope, std::string_view account) = 0;
  // The item's value, read without any user interaction.
  virtual Result<std::string> Read(std::string_view scope, std::string_view account) = 0;
  // Creates or replaces the item's value.
  virtual Status Write(std::string_view scope, std::string_view account,
                       std::string_view value) = 0;
};

// Optional capabilities; callers test for them with the helpers below.
class VaultDeleter {
 public:
  virtual ~VaultDeleter() = default;
  virtual Status Delete(std::string_view scope, std::string_view account) = 0;
};
class VaultAuthorizedReader {
 public:
  virtual ~VaultAuthorizedReader() = default;
  // A read that may ask the user (the interactive unlock).
  virtual Result<std::string> ReadAuthorized(std::string_view scope, std::string_view account) = 0;
};

inline VaultDeleter* deleterOf(CredentialVault& v) {
  return dynamic_cast<VaultDeleter*>(&v);
}
inline VaultAuthorizedReader* authorizedReaderOf(CredentialVault& v) {
  return dynamic_cast<VaultAuthorizedReader*>(&v);
}

// In-memory vault for tests, offering all five operations. It can be locked (every operation
// then fails with ErrVaultLocked; ReadAuthorized succeeds unless authorization is refused) or
// made unavailable (every operation fails with ErrVaultUnavailable).
class MemoryVault : public CredentialVault, public VaultDeleter, public VaultAuthorizedReader {
 public:
  Result<bool> Has(std::string_view scope, std::string_view account) override;
  Result<std::string> Read(std::string_view scope, std::string_view account) override;
  Status Write(std::string_view scope, std::string_view account, std::string_view value) override;
  Status Delete(std::string_view scope, std::string_view account) override;
  Result<std::string> ReadAuthorized(std::string_view scope, std::string_view account) override;

  void setLocked(bool locked);
  void setUnavailable(bool unavailable);
  // The error ReadAuthorized gives instead of a value (the user cancelled, …); nullopt clears it.
  void refuseAuthorization(std::optional<Error> err);

  // Direct access for test set-up and checks, bypassing locks and counters.
  void put(std::string_view scope, std::string_view account, std::string_view value);
  std::optional<std::string> peek(std::string_view scope, std::string_view account) const;
  std::size_t size() const;
  // How many Read and ReadAuthorized calls reached the vault.
  int reads() const;
  int authorizedReads() const;

 private:
  Status gate() const;  // under mu_
  Result<std::string> readLocked(std::string_view scope, std::string_view account);
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool locked_ = false;
  bool unavailable_ = false;
  std::optional<Error> refuse_;
  int reads_ = 0;
  int authorizedReads_ = 0;
};

// Offers only the three basic operations of another vault: tests of callers that must cope
// without Delete and ReadAuthorized.
class BasicVault : public CredentialVault {
 public:
  explicit BasicVault(std::shared_ptr<CredentialVault> inner) : inner_(std::move(inner)) {}
  Result<bool> Has(std::string_view s, std::string_view a) override { return inner_->Has(s, a); }
  Result<std::string> Read(std::string_view s, std::string_view a) override {
    return inner_->Read(s, a);
  }
  Status Write(std::string_view s, std::string_view a, std::string_view v) override {
    return inner_->Write(s, a, v);
  }

 private:
  std::shared_ptr<CredentialVault> inner_;
};

// The vault on systems without a keyring service: one file per item,
// <root>/<scope>/<account>, names percent-encoded so that any string is one safe file name.
// Folders are 0700 and files 0600; a write replaces the file in one rename. No user
// interaction ever, so ReadAuthorized is Read.
class FileVault : public CredentialVault, public VaultDeleter, public VaultAuthorizedReader {
 public:
  explicit FileVault(std::string root) : root_(std::move(root)) {}
  // The user's vault: userConfigDir()/tarnwheel2-vault.
  static Result<std::shared_ptr<FileVault>> forUser();

  Result<bool> Has(std::string_view scope, std::string_view account) override;
  Result<std::string> Read(std::string_view scope, std::string_view account) override;
  Status Write(std::string_view scope, std::string_view account, std::string_view value) override;
  Status Delete(std::string_view scope, std::string_view account) override;
  Result<std::string> ReadAuthorized(std::string_view scope, std::string_view account) override {
    return Read(scope, account);
  }

  const std::string& root() const { return root_; }
  // The file that holds an item (it may not exist).
  std::string itemPath(std::string_view scope, std::string_view account) const;

 private:
  std::string root_;
};

// One file-name component for any string: bytes outside [A-Za-z0-9_-] become %XX; the empty
// string becomes "%". Never ".", "..", or anything with "/".
std::string encodeVaultName(std::string_view name);

}  // namespace tw::platform
