#include "platform/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace tw::platform {

namespace {
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}
}  // namespace

Result<std::string> userConfigDir() {
#ifdef __APPLE__
  std::string_view home = env("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return std::string(home) + "/Library/Application Support";
#else
  if (std::string_view xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) {
    // A relative value would make the folder depend on where the program was started.
    if (xdg.front() != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  std::string_view home = env("HOME");
  if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
#endif
}

Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return fail("mkdir: empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(errnoError("mkdir " + path, ENOTDIR));
  }
  // Parents first; the root and "." always exist.
  if (auto slash = path.find_last_not_of('/'); slash != std::string::npos) {
    auto cut = path.find_last_of('/', slash);
    if (cut != std::string::npos && cut > 0) TRY_STATUS(makeDirs(path.substr(0, cut), mode));
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail(errnoError("mkdir " + path, errno));
  }
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(errnoError("mkdir " + path, ENOTDIR));
  }
  return ok();
}

}  // namespace tw::platform
