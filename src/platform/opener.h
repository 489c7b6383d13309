#pragma once
// Opens a URL or a folder with the desktop's default application (xdg-open here, open on
// macOS).
#include <string>

#include "base/error.h"

namespace tw::platform {

// Starts the command and does not wait for it (a background task reaps it); returns only the
// error of starting it.
Status openExternal(const std::string& target);

// Starts the command and waits for it: "exit status N" or "signal: …" when it fails.
Status openAndWait(const std::string& target);

}  // namespace tw::platform
