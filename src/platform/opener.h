#pragma once
// Opens a URL or a folder with the desktop's default application (xdg-open here, open on
// macOS). The command is started and not waited for; a background task reaps it.
#include <string>

#include "base/error.h"

namespace tw::platform {

// Returns only the error of starting the command.
Status openExternal(const std::string& target);

}  // namespace tw::platform
