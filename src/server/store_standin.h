#pragma once
// TEMPORARY stand-in for local/store.h, platform/vault.h and platform/paths.h while the workspace
// store is built on another branch. Delete this file when that branch is merged; serve.cpp then
// includes the real headers. Only what serve needs: the pointer file, the lock, the files folder.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tw::platform {

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
};

inline std::shared_ptr<CredentialVault> systemVault() { return std::make_shared<CredentialVault>(); }

inline Result<std::string> userConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    if (x[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(x);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

}  // namespace tw::platform

namespace tw::local {

class Store {
 public:
  std::string Folder;
  sqlite3* owner = nullptr;
  void Close() {
    if (owner) sqlite3_close(owner);
    owner = nullptr;
  }
  ~Store() { Close(); }
};

inline Result<std::string> ActiveWorkspace(const std::string& base) {
  namespace fs = std::filesystem;
  std::ifstream in(fs::path(base) / "active-workspace", std::ios::binary);
  if (!in) return base;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string name = ss.str();
  bool hex = name.size() == 64;
  for (char c : name) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) return fail("工作区位置记录无效");
  std::string folder = (fs::path(base) / "workspaces" / name).string();
  std::error_code ec;
  if (!fs::exists(fs::path(folder) / "tarnwheel.sqlite", ec)) {
    return fail("stat " + folder + "/tarnwheel.sqlite: no such file or directory");
  }
  return folder;
}

inline Result<std::unique_ptr<Store>> OpenWithVault(const std::string& folder,
                                                    std::shared_ptr<platform::CredentialVault> v) {
  namespace fs = std::filesystem;
  if (!v) return fail("需要凭证存储");
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  fs::path files = abs / "files";
  fs::create_directories(files, ec);
  if (ec) return fail("mkdir " + files.string() + ": " + ec.message());
  ::chmod(files.c_str(), 0700);
  auto store = std::make_unique<Store>();
  store->Folder = files.string();
  if (sqlite3_open((abs / "owner.sqlite").c_str(), &store->owner) != SQLITE_OK) {
    return fail(std::string("工作目录已被其他实例使用或无法锁定: ") + sqlite3_errmsg(store->owner));
  }
  char* err = nullptr;
  if (sqlite3_exec(store->owner,
                   "PRAGMA busy_timeout=0; BEGIN EXCLUSIVE; CREATE TABLE IF NOT EXISTS owner (id INTEGER);",
                   nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    return fail("工作目录已被其他实例使用或无法锁定: " + msg);
  }
  return store;
}

}  // namespace tw::local
