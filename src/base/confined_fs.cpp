#include "base/confined_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/token.h"

namespace tw {

const Error ErrNotExist = Error::kind("file does not exist");

#ifdef TW_TEST_HOOKS
namespace confined_testing {
std::function<void(const std::string& path)> beforeRootOpen;
}
#endif

Error osError(std::string_view op, std::string_view name, int err) {
  std::string msg(op);
  msg += ' ';
  msg += name;
  msg += ": ";
  msg += std::strerror(err);
  if (err == ENOENT) return ErrNotExist.rewrap(std::move(msg));
  return Error(std::move(msg));
}

// ---- Fd ----------------------------------------------------------------------------------

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Status Fd::close() {
  if (fd_ < 0) return {};
  int fd = release();
  // The descriptor is gone after close() even when it reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return fail(osError("close", "file", errno));
  return {};
}

FileStatus FileStatus::of(const struct stat& st) {
  return FileStatus{st.st_dev, st.st_ino, st.st_mode, st.st_nlink, st.st_size};
}

Result<FileStatus> lstatPath(const std::string& path) {
  // The system would read the path only up to a NUL and look at another file.
  if (path.find('\0') != std::string::npos) return fail(osError("lstat", path, EINVAL));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(osError("lstat", path, errno));
  return FileStatus::of(st);
}

// ---- name resolution ---------------------------------------------------------------------

namespace {

// The folder holding a name's last element, and that element.
struct Parent {
  Fd owned;      // set when the parent is a subfolder
  int dir = -1;  // the root itself otherwise
  std::string leaf;
};

Result<Parent> resolve(int rootFd, std::string_view name) {
  if (name == ".") return Parent{Fd(), rootFd, "."};
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
    return fail(osError("open", name, EINVAL));
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view part =
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return fail(osError("open", name, EINVAL));
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  Parent p;
  p.dir = rootFd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string elem(parts[i]);
    int fd = ::openat(p.dir, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(osError("open", name, errno));
    p.owned = Fd(fd);
    p.dir = fd;
  }
  p.leaf = std::string(parts.back());
  return p;
}

std::string_view parentOf(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : name.substr(0, slash);
}

mode_t typeOf(unsigned char d) {
  switch (d) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;
  }
}

}  // namespace

// ---- Root --------------------------------------------------------------------------------

Result<Root> Root::open(const std::string& path) {
#ifdef TW_TEST_HOOKS
  if (confined_testing::beforeRootOpen) confined_testing::beforeRootOpen(path);
#endif
  if (path.find('\0') != std::string::npos) return fail(osError("open", path, EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  return Root(Fd(fd));
}

Result<FileStatus> Root::lstat(std::string_view name) const {
  auto p = TRY(resolve(fd(), name));
  struct stat st {};
  if (::fstatat(p.dir, p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(osError("stat", name, errno));
  return FileStatus::of(st);
}

Result<Fd> Root::openFile(std::string_view name, int flags, mode_t mode) const {
  auto p = TRY(resolve(fd(), name));
  int f = ::openat(p.dir, p.leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (f < 0) return fail(osError("open", name, errno));
  return Fd(f);
}

Result<Root> Root::openDir(std::string_view name) const {
  auto f = TRY(openFile(name, O_RDONLY | O_DIRECTORY));
  return Root(std::move(f));
}

Status Root::rename(std::string_view from, std::string_view to) const {
  auto a = TRY(resolve(fd(), from));
  auto b = TRY(resolve(fd(), to));
  if (::renameat(a.dir, a.leaf.c_str(), b.dir, b.leaf.c_str()) != 0)
    return fail(osError("rename", std::string(from) + " " + std::string(to), errno));
  return {};
}

Status Root::remove(std::string_view name) const {
  auto p = TRY(resolve(fd(), name));
  if (::unlinkat(p.dir, p.leaf.c_str(), 0) != 0) return fail(osError("remove", name, errno));
  return {};
}

Status Root::syncParent(std::string_view name) const {
  auto dir = TRY(openDir(parentOf(name)));
  // Some file systems cannot flush a folder; that is no failure of the write.
  if (::fsync(dir.fd()) != 0 && errno != EINVAL && errno != ENOTSUP)
    return fail(osError("sync", parentOf(name), errno));
  return {};
}

Status Root::readEntries(std::string_view name, std::size_t batchSize,
                         const std::function<Status(std::span<const DirEntry>)>& onBatch) const {
  auto f = TRY(openFile(name, O_RDONLY | O_DIRECTORY));
  DIR* dir = ::fdopendir(f.get());
  if (!dir) return fail(osError("readdirent", name, errno));
  f.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  if (batchSize == 0) batchSize = 1;
  std::vector<DirEntry> batch;
  batch.reserve(batchSize);
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) return fail(osError("readdirent", name, errno));
      break;
    }
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    DirEntry entry{std::string(n), typeOf(e->d_type)};
    if (entry.type == 0) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        entry.type = st.st_mode & S_IFMT;
    }
    batch.push_back(std::move(entry));
    if (batch.size() == batchSize) {
      TRY_STATUS(onBatch(batch));
      batch.clear();
    }
  }
  if (!batch.empty()) TRY_STATUS(onBatch(batch));
  return {};
}

// ---- guarded opening ---------------------------------------------------------------------

Result<Root> openFolderRoot(const std::string& folder) {
  auto seen = TRY(lstatPath(folder));
  if (!seen.isDirectory()) return fail("工作目录必须是普通目录");
  auto root = TRY(Root::open(folder));
  auto now = root.lstat(".");
  if (!now || !now->sameFile(seen)) return fail("工作目录已被替换");
  return root;
}

Result<Fd> openRegular(const Root& root, std::string_view name) {
  auto seen = TRY(root.lstat(name));
  if (!seen.isRegular()) return fail("只允许访问普通文件");
  // A file system that folds letter case or normalises Unicode would let another spelling reach
  // the file; only a name listed exactly as given counts.
  auto slash = name.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  bool listed = false;
  TRY_STATUS(root.readEntries(parentOf(name), 128, [&](std::span<const DirEntry> batch) -> Status {
    for (const auto& e : batch)
      if (e.name == leaf) listed = true;
    return {};
  }));
  if (!listed) return fail("文件名与授权名称不一致");
  return openVerifiedFile(root, name, seen);
}

Result<Fd> openVerifiedFile(const Root& root, std::string_view name, const FileStatus& seen) {
  // Non-blocking, so that a named pipe put in the file's place cannot hold us up.
  auto f = TRY(root.openFile(name, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(osError("stat", name, errno));
  auto now = FileStatus::of(st);
  if (!now.isRegular() || !now.sameFile(seen) || now.links != 1)
    return fail("只允许访问未经链接的普通文件");
  return f;
}

Result<Fd> OpenBackupFile(const Root& root, std::string_view name) {
  auto seen = TRY(root.lstat(name));
  if (!seen.isRegular()) return fail("工作区备份仅支持普通文件");
  return openVerifiedFile(root, name, seen);
}

Result<std::string> readAll(const Fd& fd) {
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", "file", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> readFileBytes(const Root& root, std::string_view name) {
  auto f = TRY(openRegular(root, name));
  return readAll(f);
}

Status writeFileBytes(const Context& ctx, const Root& root, std::string_view name,
                      std::string_view bytes) {
  // Only an existing regular, unlinked file of exactly this name may be replaced.
  for (int attempt = 0;; ++attempt) {
    auto existing = openRegular(root, name);
    if (existing) {
      TRY_STATUS(existing->close());
      break;
    }
    if (existing.error().is(ErrNotExist)) break;
    // Another writer's atomic rename can land between the check and the open; what it leaves
    // is again a plain file, so look once more instead of failing both writers.
    auto now = root.lstat(name);
    if (attempt < 3 && now && now->isRegular() && now->links == 1) continue;
    return fail(existing.error());
  }

  unsigned char random[16];
  if (::getentropy(random, sizeof random) != 0) return fail(osError("getentropy", "", errno));
  std::string tmp(
      name.substr(0, name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1));
  tmp += ".tarnwheel-" + hexEncode(random, sizeof random);

  auto f = TRY(root.openFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  // Whatever happens from here on, the temporary name goes; after the rename this is a no-op.
  struct Cleanup {
    const Root& root;
    const std::string& tmp;
    ~Cleanup() { (void)root.remove(tmp); }
  } cleanup{root, tmp};

  Status written;
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(f.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      written = fail(osError("write", tmp, errno));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (written && ::fsync(f.get()) != 0) written = fail(osError("sync", tmp, errno));
  Status closed = f.close();
  if (!written) return written;
  if (!closed) return closed;

  if (ctx.done()) return fail(ctx.err());
  TRY_STATUS(root.rename(tmp, name));
  return root.syncParent(name);
}

}  // namespace tw
