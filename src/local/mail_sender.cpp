// The store's mail hand-off hook.
#include "local/store.h"

namespace tw::local {

// No mail sender is wired in yet: every mail step reports mail as unavailable.
SendMailFunc defaultMailSender() {
  return [](const Context&, const std::string&, const std::string&, const std::string&) -> Status {
    return fail(ErrMailUnavailable);
  };
}

}  // namespace tw::local
