#include "platform/system_vault.h"

namespace tw::platform {

SystemVault::SystemVault(std::shared_ptr<SecretServiceVault> secretService,
                         std::shared_ptr<FileVault> file)
    : secretService_(std::move(secretService)), file_(std::move(file)) {
  preferred_ = secretService_->available() ? static_cast<CredentialVault*>(secretService_.get())
                                           : static_cast<CredentialVault*>(file_.get());
}

Result<std::shared_ptr<SystemVault>> SystemVault::forUser() {
  auto file = TRY(FileVault::forUser());
  return std::make_shared<SystemVault>(std::make_shared<SecretServiceVault>(), std::move(file));
}

Result<bool> SystemVault::Has(std::string_view scope, std::string_view account) {
  return preferred_->Has(scope, account);
}

Result<std::string> SystemVault::Read(std::string_view scope, std::string_view account) {
  return preferred_->Read(scope, account);
}

Status SystemVault::Write(std::string_view scope, std::string_view account,
                          std::string_view value) {
  return preferred_->Write(scope, account, value);
}

Status SystemVault::Delete(std::string_view scope, std::string_view account) {
  return deleterOf(*preferred_)->Delete(scope, account);
}

Result<std::string> SystemVault::ReadAuthorized(std::string_view scope, std::string_view account) {
  return authorizedReaderOf(*preferred_)->ReadAuthorized(scope, account);
}

Result<std::shared_ptr<CredentialVault>> SystemVault::vaultOfKind(std::string_view kind) {
  if (kind == kVaultKindSecretService) return std::shared_ptr<CredentialVault>(secretService_);
  if (kind == kVaultKindFile) return std::shared_ptr<CredentialVault>(file_);
  return fail(ErrVaultUnavailable.detail("未知的凭证存储类型 " + std::string(kind)));
}

std::vector<std::shared_ptr<CredentialVault>> SystemVault::candidates() {
  if (preferred_ == file_.get()) return {file_, secretService_};
  return {secretService_, file_};
}

}  // namespace tw::platform
