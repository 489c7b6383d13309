// Credential slots.
#include "local/credentials.h"

namespace tw::local {

// Opening stage: credential tables, workspace identity and vaultScope, sealed-secret storage and
// the migration of legacy secrets. Nothing to set up until credential slots exist.
Status CredentialsPart::init(const std::string& workspaceFolder) {
  (void)workspaceFolder;
  return ok();
}

// Credential slots are not stored yet, so no credential is declared: a step that names one is
// refused as naming an undeclared slot. The credentials part replaces this with its own check.
Status CredentialsPart::draftCredentialsLocked(const std::vector<engine::Node>& nodes) {
  for (const engine::Node& n : nodes) {
    if (n.credential.empty()) continue;
    return fail(ErrInvalid.detail("步骤 " + n.id + " 引用的凭证 " + n.credential +
                                  " 尚未声明，请先调用 ensure_credential 创建凭证后再保存草稿"));
  }
  return ok();
}

// No credential is ever filled in yet, so a run that names one waits for it.
Result<bool> CredentialsPart::credentialReady(const std::string& id) {
  (void)id;
  return false;
}

}  // namespace tw::local
