#pragma once
// The vault the program opens workspaces with. A new workspace keeps its master key in the
// Secret Service when one answers on the session bus, else in the file vault; once a workspace
// has recorded where its key lives it always asks that store (VaultChooser), so a Secret
// Service that is away later gives "vault unavailable" instead of a silently new key.
#include <memory>

#include "platform/secret_service_vault.h"
#include "platform/vault.h"

namespace tw::platform {

class SystemVault : public CredentialVault,
                    public VaultDeleter,
                    public VaultAuthorizedReader,
                    public VaultChooser {
 public:
  SystemVault(std::shared_ptr<SecretServiceVault> secretService, std::shared_ptr<FileVault> file);
  // The user's: the session bus's Secret Service and the file vault in the config folder.
  static Result<std::shared_ptr<SystemVault>> forUser();

  // The store a new workspace uses, decided once: the Secret Service if it answered when the
  // vault was made.
  std::string_view kind() const override { return preferred_->kind(); }
  Result<bool> Has(std::string_view scope, std::string_view account) override;
  Result<std::string> Read(std::string_view scope, std::string_view account) override;
  Status Write(std::string_view scope, std::string_view account, std::string_view value) override;
  Status Delete(std::string_view scope, std::string_view account) override;
  Result<std::string> ReadAuthorized(std::string_view scope, std::string_view account) override;

  Result<std::shared_ptr<CredentialVault>> vaultOfKind(std::string_view kind) override;
  std::vector<std::shared_ptr<CredentialVault>> candidates() override;

 private:
  std::shared_ptr<SecretServiceVault> secretService_;
  std::shared_ptr<FileVault> file_;
  CredentialVault* preferred_;
};

}  // namespace tw::platform
