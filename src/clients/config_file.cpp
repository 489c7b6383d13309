// Reading and replacing another program's configuration file: never through a link, never a
// file shared by hard links or owned by someone else, atomically, and only if nobody changed it
// since we read it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/token.h"
#include "clients/manager.h"

namespace tw::clients {

namespace {

constexpr off_t kMaxConfig = 8 * 1024 * 1024;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::pair<std::string, std::string> splitPath(const std::string& path) {
  std::filesystem::path p(path);
  return {p.parent_path().string(), p.filename().string()};
}

Error managed(std::string_view detail) {
  return ErrManagedConfig.detail(detail);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the folder itself, never through a link. ENOENT is left to the caller.
int openFolder(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The file `name` in the open folder; nothing when it does not exist.
Result<std::optional<ConfigRead>> readAt(int dirfd, const std::string& name) {
  struct stat before {};
  if (::fstatat(dirfd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<ConfigRead>{};
    return fail(errnoError("stat " + name, errno));
  }
  if (!S_ISREG(before.st_mode)) return fail(managed("不是普通文件"));
  if (before.st_size > kMaxConfig) return fail(managed("文件过大"));
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ELOOP) return fail(managed("符号链接"));
    return fail(errnoError("open " + name, errno));
  }
  ConfigRead out;
  if (::fstat(fd.fd, &out.st) != 0) return fail(errnoError("stat " + name, errno));
  if (!S_ISREG(out.st.st_mode) || !sameFile(out.st, before)) return fail(managed("文件已被替换"));
  if (out.st.st_nlink != 1) return fail(managed("文件有多个硬链接"));
  std::string buf;
  std::size_t want = static_cast<std::size_t>(kMaxConfig) + 1;
  buf.resize(want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd.fd, buf.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read " + name, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > static_cast<std::size_t>(kMaxConfig)) return fail(managed("文件过大"));
  buf.resize(got);
  out.bytes = std::move(buf);
  return std::optional<ConfigRead>(std::move(out));
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Creates the folder and its missing parents, each owner-only.
Status makeFolders(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::vector<std::filesystem::path> missing;
  for (auto q = p; !q.empty() && q != q.parent_path(); q = q.parent_path()) {
    struct stat st {};
    if (::lstat(q.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(errnoError("stat " + q.string(), errno));
    missing.push_back(q);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return fail(errnoError("mkdir " + it->string(), errno));
  return ok();
}

}  // namespace

Result<std::optional<ConfigRead>> readConfig(const std::string& path) {
  auto [dir, name] = splitPath(path);
  Fd dirfd(openFolder(dir));
  if (dirfd.fd < 0) {
    if (errno == ENOENT) return std::optional<ConfigRead>{};
    if (errno == ELOOP || errno == ENOTDIR) return fail(managed("文件夹不是普通目录"));
    return fail(errnoError("open " + dir, errno));
  }
  return readAt(dirfd.fd, name);
}

Status copyConfigMetadata(int dirfd, const std::string& name, const struct stat& before, int tmp) {
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return fail(ErrConfigChanged.detail(name));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !sameFile(st, before) || st.st_nlink != 1)
    return fail(ErrConfigChanged.detail(name));
  // A file governed by an access control list is kept by rules we cannot carry over.
  if (::fgetxattr(fd.fd, "system.posix_acl_access", nullptr, 0) >= 0)
    return fail(managed("文件带有访问控制列表"));
  ssize_t size = ::flistxattr(fd.fd, nullptr, 0);
  if (size < 0 && errno != ENOTSUP) return fail(errnoError("listxattr " + name, errno));
  if (size > 0) {
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(fd.fd, names.data(), names.size());
    if (size < 0) return fail(errnoError("listxattr " + name, errno));
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t at = 0; at < names.size();) {
      std::string attr(names.c_str() + at);
      at += attr.size() + 1;
      if (!attr.starts_with("user.")) continue;
      ssize_t len = ::fgetxattr(fd.fd, attr.c_str(), nullptr, 0);
      if (len < 0) return fail(errnoError("getxattr " + attr, errno));
      std::string value(static_cast<std::size_t>(len), '\0');
      len = ::fgetxattr(fd.fd, attr.c_str(), value.data(), value.size());
      if (len < 0) return fail(errnoError("getxattr " + attr, errno));
      value.resize(static_cast<std::size_t>(len));
      if (::fsetxattr(tmp, attr.c_str(), value.data(), value.size(), 0) != 0)
        return fail(errnoError("setxattr " + attr, errno));
    }
  }
  if (st.st_uid != ::geteuid()) return fail(managed("文件属于其他用户"));
  if (::fchmod(tmp, st.st_mode & 0700) != 0) return fail(errnoError("chmod", errno));
  return ok();
}

Status writeConfig(const std::string& path, std::string_view bytes,
                   const std::optional<ConfigRead>& before) {
  auto [dir, name] = splitPath(path);
  TRY_STATUS(makeFolders(dir));
  Fd dirfd(openFolder(dir));
  if (dirfd.fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(managed("文件夹不是普通目录"));
    return fail(errnoError("open " + dir, errno));
  }

  std::string tmpName;
  Fd tmp;
  for (int attempt = 0; attempt < 8 && tmp.fd < 0; ++attempt) {
    tmpName = ".tarnwheel-" + Token().substr(0, 16);
    tmp.fd = ::openat(dirfd.fd, tmpName.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (tmp.fd < 0 && errno != EEXIST) return fail(errnoError("create " + tmpName, errno));
  }
  if (tmp.fd < 0) return fail(errnoError("create " + tmpName, EEXIST));
  // The temporary name goes on every way out; after a rename it no longer exists.
  struct Remove {
    int dir;
    const std::string& name;
    ~Remove() { ::unlinkat(dir, name.c_str(), 0); }
  } remove{dirfd.fd, tmpName};

  if (::fchmod(tmp.fd, 0600) != 0) return fail(errnoError("chmod", errno));
  if (before) TRY_STATUS(copyConfigMetadata(dirfd.fd, name, before->st, tmp.fd));
  TRY_STATUS(writeAll(tmp.fd, bytes));
  if (::fsync(tmp.fd) != 0) return fail(errnoError("fsync", errno));
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return fail(errnoError("close", errno));

  auto now = readAt(dirfd.fd, name);
  if (!now) return fail(wrap("", ErrConfigChanged, "：" + now.error().message()));
  if (now->has_value() != before.has_value()) return fail(ErrConfigChanged);
  if (before) {
    if (!sameFile((*now)->st, before->st) || (*now)->bytes != before->bytes)
      return fail(ErrConfigChanged);
    if (::renameat(dirfd.fd, tmpName.c_str(), dirfd.fd, name.c_str()) != 0)
      return fail(errnoError("rename " + name, errno));
  } else {
    int rc;
    do rc = ::linkat(dirfd.fd, tmpName.c_str(), dirfd.fd, name.c_str(), 0);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EEXIST) return fail(ErrConfigChanged);
      return fail(errnoError("link " + name, errno));
    }
  }
  if (::fsync(dirfd.fd) != 0) return fail(errnoError("fsync " + dir, errno));
  return ok();
}

}  // namespace tw::clients
