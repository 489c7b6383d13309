// The key session: the workspace master key while it is unlocked.
#include "local/key_session.h"

#include <openssl/crypto.h>

namespace tw::local {

void KeySessionPart::close() {
  std::lock_guard lock(core.keyMu);
  OPENSSL_cleanse(core.sessionKey.data(), core.sessionKey.size());
  core.sessionKey.clear();
  core.sessionKey.shrink_to_fit();
  core.keyClosed = true;  // no key is loaded after this
}

}  // namespace tw::local
