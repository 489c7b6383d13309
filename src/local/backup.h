#pragma once
// The backup part of the store: the encrypted export of a workspace and its restore
// (backup.cpp). Not built yet.
#include "local/core.h"

namespace tw::local {

class BackupPart {
 public:
  explicit BackupPart(StoreCore& core) : core(core) {}

 private:
  StoreCore& core;  // for the operations to come
};

}  // namespace tw::local
