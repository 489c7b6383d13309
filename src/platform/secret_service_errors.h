#pragma once
// How failures of the freedesktop Secret Service turn into the shared vault errors. Kept apart
// from the D-Bus code so that the mapping is plain data that tests can walk through.
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw::platform {

// What went wrong, as far as callers need to tell.
enum class SecretFailure {
  NoService,            // no session bus, or nothing on it offers the Secret Service
  NoDefaultCollection,  // the service has no default (login) collection
  Locked,               // the collection or item is locked and no prompt was allowed
  NotFound,             // no such item
  Denied,               // the bus or the service refused the caller
  TimedOut,             // the service, or the user's prompt, did not answer in time
  Dismissed,            // the user dismissed the unlock prompt
  Undecodable,          // a stored value that is empty or too long
  Other,
};

// Sorts a GLib error by its domain name and code (the names GLib gives its error quarks:
// "g-dbus-error-quark", "g-io-error-quark", "secret-error").
SecretFailure classifySecretError(std::string_view domain, int code);

// The error of an ordinary (never prompting) call. `detail` is the service's own text, kept so
// that the user can look it up.
Error secretServiceError(SecretFailure failure, std::string_view detail);

// The error of a read that was allowed to prompt: the explanation tells the user what to do.
Error authorizedSecretServiceError(SecretFailure failure, std::string_view detail);

}  // namespace tw::platform
