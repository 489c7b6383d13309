#pragma once
// The credentials part of the store: credential slots and their use by drafts and runs
// (credentials.cpp). Slots are not stored yet: no credential is declared or filled in.
#include <string>
#include <vector>

#include "engine/workflow.h"
#include "local/core.h"

namespace tw::local {

class CredentialsPart {
 public:
  explicit CredentialsPart(StoreCore& core) : core(core) {}

  // Opening stage: credential tables, workspace identity and vaultScope, sealed-secret storage
  // and the migration of legacy secrets.
  Status init(const std::string& workspaceFolder);
  // Every step that names a credential must name a declared one (inside the draft's
  // transaction, mu held).
  Status draftCredentialsLocked(const std::vector<engine::Node>& nodes);
  // Whether one credential is filled in and usable.
  Result<bool> credentialReady(const std::string& id);

 private:
  StoreCore& core;
};

}  // namespace tw::local
