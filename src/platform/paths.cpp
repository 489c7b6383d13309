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

namespace {
// $<xdg> when set (it must be absolute: a relative value would make the folder depend on where
// the program was started), else $HOME/<fallback>.
Result<std::string> xdgDir(const char* xdgName, const char* fallback) {
  if (std::string_view xdg = env(xdgName); !xdg.empty()) {
    if (xdg.front() != '/') return fail(std::string("path in $") + xdgName + " is relative");
    return std::string(xdg);
  }
  std::string_view home = env("HOME");
  if (home.empty()) return fail(std::string("neither $") + xdgName + " nor $HOME are defined");
  return std::string(home) + "/" + fallback;
}
}  // namespace

Result<std::string> userConfigDir() {
#ifdef __APPLE__
  std::string_view home = env("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return std::string(home) + "/Library/Application Support";
#else
  return xdgDir("XDG_CONFIG_HOME", ".config");
#endif
}

Result<std::string> userCacheDir() {
#ifdef __APPLE__
  std::string_view home = env("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return std::string(home) + "/Library/Caches";
#else
  return xdgDir("XDG_CACHE_HOME", ".cache");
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
