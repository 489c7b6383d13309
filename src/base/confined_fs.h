#pragma once
// Guarded file access beneath one directory. Every name is resolved relative to an open directory
// handle, element by element, never through a symbolic link and never above the directory; opened
// files are re-checked against what was examined before opening (device, inode, link count), so a
// name swapped between the check and the use is refused.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tw {

// The kind carried by every error of a name that does not exist (ENOENT).
extern const Error ErrNotExist;

// An operating-system error in the platform's own wording ("open x: No such file or directory");
// ENOENT also counts as ErrNotExist.
Error osError(std::string_view op, std::string_view name, int err);

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the close's error.
  Status close();

 private:
  int fd_ = -1;
};

struct FileStatus {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  off_t size = 0;

  static FileStatus of(const struct stat& st);
  bool isRegular() const { return S_ISREG(mode); }
  bool isDirectory() const { return S_ISDIR(mode); }
  bool isSymlink() const { return S_ISLNK(mode); }
  bool sameFile(const FileStatus& o) const { return device == o.device && inode == o.inode; }
};

// A path's own status; a final symbolic link is not followed.
Result<FileStatus> lstatPath(const std::string& path);

// One directory entry as the directory reports it.
struct DirEntry {
  std::string name;
  // S_IFREG, S_IFDIR, S_IFLNK, ...; 0 when the file system did not say.
  mode_t type = 0;
};

// A directory handle through which names resolve only beneath that directory. A name is a
// relative path of plain elements ("a.json", "sub/a.json"): no empty, absolute or ".." element,
// and no element (the last included) may be a symbolic link.
class Root {
 public:
  // Opens `path` as a root; a final symbolic link is refused.
  static Result<Root> open(const std::string& path);

  int fd() const { return fd_.get(); }

  // Status of a name without following links; "." is the root itself.
  Result<FileStatus> lstat(std::string_view name) const;
  // Opens a name; O_NOFOLLOW and O_CLOEXEC are always added.
  Result<Fd> openFile(std::string_view name, int flags, mode_t mode = 0) const;
  // A subfolder as a root of its own.
  Result<Root> openDir(std::string_view name) const;
  // Renames within the same folder of the root (both names share their parent).
  Status rename(std::string_view from, std::string_view to) const;
  // Removes a file name.
  Status remove(std::string_view name) const;
  // Flushes the folder holding `name` to stable storage.
  Status syncParent(std::string_view name) const;
  // Reads the entries of the folder `name` ("." for the root) in batches of `batchSize`, skipping
  // "." and "..". `onBatch` may stop the walk by returning an error, which is returned.
  Status readEntries(std::string_view name, std::size_t batchSize,
                     const std::function<Status(std::span<const DirEntry>)>& onBatch) const;

 private:
  explicit Root(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// The workspace's files folder as a root: the folder must be a directory (not a link to one) and
// the opened root must be that very directory ("工作目录必须是普通目录", "工作目录已被替换").
Result<Root> openFolderRoot(const std::string& folder);

// A plain regular file of exactly this spelling, without links, opened for reading.
// "只允许访问普通文件", "文件名与授权名称不一致"; a missing name is ErrNotExist.
Result<Fd> openRegular(const Root& root, std::string_view name);

// Opens a name examined earlier (`seen`) read-only and non-blocking, and refuses it unless it is
// still that regular file with exactly one link ("只允许访问未经链接的普通文件").
Result<Fd> openVerifiedFile(const Root& root, std::string_view name, const FileStatus& seen);

// The file-opening rule of the backup export: a regular file, verified
// ("工作区备份仅支持普通文件").
Result<Fd> OpenBackupFile(const Root& root, std::string_view name);

// Reads an open file to its end.
Result<std::string> readAll(const Fd& fd);

// `openRegular` and read the whole file.
Result<std::string> readFileBytes(const Root& root, std::string_view name);

// Replaces `name` atomically with `bytes` (permission 0600): through a temporary file
// ".tarnwheel-" + 32 hex characters in the same folder, flushed, then renamed over the name, then
// the folder flushed. Never replaces a symbolic link, a hard-linked file, a non-regular file or a
// name that exists only in another spelling. On failure the old file is intact and no temporary
// file remains.
Status writeFileBytes(const Context& ctx, const Root& root, std::string_view name,
                      std::string_view bytes);

#ifdef TW_TEST_HOOKS
// Called as a folder is about to be opened as a root; tests swap folders here.
namespace confined_testing {
extern std::function<void(const std::string& path)> beforeRootOpen;
}
#endif

}  // namespace tw
