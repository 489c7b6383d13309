#pragma once
// The vault over the freedesktop Secret Service (GNOME Keyring, KWallet, KeePassXC …), through
// libsecret: one item per scope and account in the default collection, with the attributes
// "service" = kVaultServicePrefix + scope and "account" = account.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/vault.h"

namespace tw::platform {

inline constexpr std::string_view kVaultServicePrefix = "com.tarnwheel2.workflow-credentials.";
inline constexpr std::string_view kVaultLabelPrefix = "Tarnwheel 2 · ";

class SecretServiceVault : public CredentialVault,
                           public VaultDeleter,
                           public VaultAuthorizedReader {
 public:
  // `promptTimeout` bounds how long ReadAuthorized waits for the user's unlock prompt.
  explicit SecretServiceVault(std::chrono::milliseconds promptTimeout = std::chrono::minutes(2));
  ~SecretServiceVault() override;

  std::string_view kind() const override { return kVaultKindSecretService; }
  Result<bool> Has(std::string_view scope, std::string_view account) override;
  Result<std::string> Read(std::string_view scope, std::string_view account) override;
  Status Write(std::string_view scope, std::string_view account, std::string_view value) override;
  Status Delete(std::string_view scope, std::string_view account) override;
  // Unlocks the item through the service when it is locked (the service shows its own prompt),
  // then reads it. A dismissed prompt and one that outlives the time-out are errors.
  Result<std::string> ReadAuthorized(std::string_view scope, std::string_view account) override;

  // Whether a Secret Service with a default collection answers on the session bus, asked
  // without any prompt.
  bool available();

 private:
  std::chrono::milliseconds promptTimeout_;
};

}  // namespace tw::platform
