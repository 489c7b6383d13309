#pragma once
// Tests reach a store's internals through this; production code never does.
#include "local/store.h"

namespace tw::local {

struct StoreTestPeer {
  static Db& db(Store& s) { return s.core.db; }
  static std::mutex& mu(Store& s) { return s.core.mu; }
  static std::map<std::string, RunWorker>& workers(Store& s) { return s.core.workers; }
  static WaitGroup& wg(Store& s) { return s.core.wg; }
  static bool closed(Store& s) { return s.core.closed; }
  static void bump(Store& s) { s.core.bump(); }
  static std::mutex& keyMu(Store& s) { return s.core.keyMu; }
  static Bytes& sessionKey(Store& s) { return s.core.sessionKey; }
  static bool keyClosed(Store& s) { return s.core.keyClosed; }
  static std::string& vaultScope(Store& s) { return s.core.vaultScope; }
  static platform::CredentialVault& vault(Store& s) { return *s.core.vault; }
  static SendMailFunc& sendMail(Store& s) { return s.core.sendMail; }
  static FetchCredentialJSONFunc& fetchCredentialJSON(Store& s) {
    return s.core.fetchCredentialJSON;
  }
};

}  // namespace tw::local
