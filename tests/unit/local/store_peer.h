#pragma once
// Tests reach a store's internals through this; production code never does.
#include "local/store.h"

namespace tw::local {

struct StoreTestPeer {
  static Db& db(Store& s) { return s.db; }
  static std::mutex& mu(Store& s) { return s.mu; }
  static std::map<std::string, RunWorker>& workers(Store& s) { return s.workers; }
  static WaitGroup& wg(Store& s) { return s.wg; }
  static bool closed(Store& s) { return s.closed; }
  static void bump(Store& s) { s.bump(); }
  static KeySession& keys(Store& s) { return *s.keys; }
  static CredentialSlots& slots(Store& s) { return *s.slots; }
  static platform::CredentialVault& vault(Store& s) { return *s.vault; }
  static SendMailFunc& sendMail(Store& s) { return s.sendMail; }
  static FetchCredentialJSONFunc& fetchCredentialJSON(Store& s) { return s.fetchCredentialJSON; }
};

}  // namespace tw::local
