#pragma once
// The key-session part of the store: the workspace master key while it is unlocked
// (key_session.cpp). Its state (keyMu, sessionKey, keyClosed) lives in the core so that Close
// and the credential parts share one session; keyMu is taken after mu, never before.
#include "local/core.h"

namespace tw::local {

class KeySessionPart {
 public:
  explicit KeySessionPart(StoreCore& core) : core(core) {}

  // Wipes the session key and marks the session closed, under keyMu.
  void close();

 private:
  StoreCore& core;
};

}  // namespace tw::local
