// The key session: the workspace master key while it is unlocked.
#include <openssl/crypto.h>

#include "local/store.h"

namespace tw::local {

void Store::closeKeySession() {
  std::lock_guard lock(keyMu);
  OPENSSL_cleanse(sessionKey.data(), sessionKey.size());
  sessionKey.clear();
  sessionKey.shrink_to_fit();
  keyClosed = true;  // no key is loaded after this
}

}  // namespace tw::local
