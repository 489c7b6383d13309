#pragma once
#include <string>

#include "base/error.h"

namespace tw::platform {

// The user's configuration folder: $XDG_CONFIG_HOME (must be absolute) else $HOME/.config on
// Linux; $HOME/Library/Application Support on macOS. Fails when neither is usable.
Result<std::string> userConfigDir();

// The user's cache folder: $XDG_CACHE_HOME (must be absolute) else $HOME/.cache on Linux;
// $HOME/Library/Caches on macOS.
Result<std::string> userCacheDir();

// Creates `path` and any missing parents with permission `mode` (less the umask), like
// `mkdir -p`. An existing folder is fine; an existing non-folder is an error.
Status makeDirs(const std::string& path, unsigned mode);

}  // namespace tw::platform
