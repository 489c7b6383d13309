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
#include <vector>

#include "base/error.h"

namespace tw::platform {

inline constexpr std::size_t kMaxVaultValue = 16384;

// The kinds of vault a workspace can record as the holder of its master key.
inline constexpr std::string_view kVaultKindSecretService = "secret-service";
inline constexpr std::string_view kVaultKindFile = "file";
inline constexpr std::string_view kVaultKindMemory = "memory";

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  // Which store this is (one of the kinds above), recorded by a workspace with its key.
  virtual std::string_view kind() const = 0;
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

// Offered by a vault that stands for several stores (the system vault): the workspace records
// which store holds its key and asks for that one afterwards, so the choice never flips.
class VaultChooser {
 public:
  virtual ~VaultChooser() = default;
  // The vault of a recorded kind, reachable or not (an unreachable one answers every call with
  // ErrVaultUnavailable); an unknown kind is ErrVaultUnavailable at once.
  virtual Result<std::shared_ptr<CredentialVault>> vaultOfKind(std::string_view kind) = 0;
  // The vaults to look in, in order, for the key of a workspace that has recorded none (one
  // made before the record existed).
  virtual std::vector<std::shared_ptr<CredentialVault>> candidates() = 0;
};

inline VaultDeleter* deleterOf(CredentialVault& v) {
  return dynamic_cast<VaultDeleter*>(&v);
}
inline VaultAuthorizedReader* authorizedReaderOf(CredentialVault& v) {
  return dynamic_cast<VaultAuthorizedReader*>(&v);
}
inline VaultChooser* chooserOf(CredentialVault& v) {
  return dynamic_cast<VaultChooser*>(&v);
}

// In-memory vault for tests, offering all five operations. It can be locked (every operation
// then fails with ErrVaultLocked; ReadAuthorized succeeds unless authorization is refused) or
// made unavailable (every operation fails with ErrVaultUnavailable).
class MemoryVault : public CredentialVault, public VaultDeleter, public VaultAuthorizedReader {
 public:
  std::string_view kind() const override { return kVaultKindMemory; }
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
  std::string_view kind() const override { return inner_->kind(); }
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

  std::string_view kind() const override { return kVaultKindFile; }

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
