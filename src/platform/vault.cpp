#include "platform/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>

#include "platform/paths.h"

namespace tw::platform {

namespace {

Error undecodable() {
  return ErrVaultUnavailable.detail("凭证内容无法读取");
}

bool readable(std::string_view value) {
  return !value.empty() && value.size() <= kMaxVaultValue;
}

Error systemError(std::string_view what, const std::string& path, int err) {
  return ErrVaultUnavailable.detail(errnoError(std::string(what) + " " + path, err).message());
}

}  // namespace

// ---- MemoryVault ----

Status MemoryVault::gate() const {
  if (unavailable_) return fail(ErrVaultUnavailable);
  if (locked_) return fail(ErrVaultLocked);
  return ok();
}

Result<bool> MemoryVault::Has(std::string_view scope, std::string_view account) {
  std::lock_guard lock(mu_);
  TRY_STATUS(gate());
  return items_.contains({std::string(scope), std::string(account)});
}

Result<std::string> MemoryVault::readLocked(std::string_view scope, std::string_view account) {
  auto it = items_.find({std::string(scope), std::string(account)});
  if (it == items_.end()) return fail(ErrCredentialMissing);
  if (!readable(it->second)) return fail(undecodable());
  return it->second;
}

Result<std::string> MemoryVault::Read(std::string_view scope, std::string_view account) {
  std::lock_guard lock(mu_);
  ++reads_;
  TRY_STATUS(gate());
  return readLocked(scope, account);
}

Status MemoryVault::Write(std::string_view scope, std::string_view account,
                          std::string_view value) {
  std::lock_guard lock(mu_);
  TRY_STATUS(gate());
  items_[{std::string(scope), std::string(account)}] = std::string(value);
  return ok();
}

Status MemoryVault::Delete(std::string_view scope, std::string_view account) {
  std::lock_guard lock(mu_);
  TRY_STATUS(gate());
  if (items_.erase({std::string(scope), std::string(account)}) == 0)
    return fail(ErrCredentialMissing);
  return ok();
}

Result<std::string> MemoryVault::ReadAuthorized(std::string_view scope, std::string_view account) {
  std::lock_guard lock(mu_);
  ++authorizedReads_;
  if (unavailable_) return fail(ErrVaultUnavailable);
  if (refuse_) return fail(*refuse_);
  return readLocked(scope, account);  // the user's authorization gets past the lock
}

void MemoryVault::setLocked(bool locked) {
  std::lock_guard lock(mu_);
  locked_ = locked;
}

void MemoryVault::setUnavailable(bool unavailable) {
  std::lock_guard lock(mu_);
  unavailable_ = unavailable;
}

void MemoryVault::refuseAuthorization(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  refuse_ = std::move(err);
}

void MemoryVault::put(std::string_view scope, std::string_view account, std::string_view value) {
  std::lock_guard lock(mu_);
  items_[{std::string(scope), std::string(account)}] = std::string(value);
}

std::optional<std::string> MemoryVault::peek(std::string_view scope,
                                             std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({std::string(scope), std::string(account)});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryVault::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

int MemoryVault::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

int MemoryVault::authorizedReads() const {
  std::lock_guard lock(mu_);
  return authorizedReads_;
}

// ---- FileVault ----

std::string encodeVaultName(std::string_view name) {
  if (name.empty()) return "%";
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Result<std::shared_ptr<FileVault>> FileVault::forUser() {
  std::string config = TRY(userConfigDir());
  return std::make_shared<FileVault>(config + "/tarnwheel2-vault");
}

std::string FileVault::itemPath(std::string_view scope, std::string_view account) const {
  return root_ + "/" + encodeVaultName(scope) + "/" + encodeVaultName(account);
}

Result<bool> FileVault::Has(std::string_view scope, std::string_view account) {
  std::string path = itemPath(scope, account);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(systemError("stat", path, errno));
  }
  return true;
}

Result<std::string> FileVault::Read(std::string_view scope, std::string_view account) {
  std::string path = itemPath(scope, account);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return fail(ErrCredentialMissing);
    return fail(systemError("open", path, errno));
  }
  // Read one byte past the limit so that an oversized item is noticed without trusting stat.
  std::string value(kMaxVaultValue + 1, '\0');
  std::size_t got = 0;
  while (got < value.size()) {
    ssize_t n = ::read(fd, value.data() + got, value.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      OPENSSL_cleanse(value.data(), value.size());
      return fail(systemError("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == 0 || got > kMaxVaultValue) {
    OPENSSL_cleanse(value.data(), value.size());
    return fail(undecodable());
  }
  value.resize(got);
  return value;
}

Status FileVault::Write(std::string_view scope, std::string_view account, std::string_view value) {
  std::string dir = root_ + "/" + encodeVaultName(scope);
  if (auto made = makeDirs(dir, 0700); !made) {
    return fail(ErrVaultUnavailable.detail(made.error().message()));
  }
  std::string path = dir + "/" + encodeVaultName(account);
  // Encoded names never start with ".", so the temporary file cannot collide with an item.
  std::string temp = dir + "/.tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return fail(systemError("create", temp, errno));
  auto abandon = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(systemError(what, temp, err));
  };
  std::size_t put = 0;
  while (put < value.size()) {
    ssize_t n = ::write(fd, value.data() + put, value.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("write", errno);
    put += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(systemError("close", temp, err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(systemError("rename", path, err));
  }
  // Make the rename itself durable.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

Status FileVault::Delete(std::string_view scope, std::string_view account) {
  std::string path = itemPath(scope, account);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return fail(ErrCredentialMissing);
    return fail(systemError("remove", path, errno));
  }
  return ok();
}

}  // namespace tw::platform
