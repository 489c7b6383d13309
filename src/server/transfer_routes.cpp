// Workspace transfer: the encrypted export as a download and the import of a backup, one
// transfer at a time.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/confined_fs.h"
#include "local/sealing.h"
#include "local/store.h"
#include "server/api.h"
#include "server/multipart.h"
#include "server/respond.h"
#include "server/serve.h"

namespace tw::server {

namespace {

struct ExportRequest {
  std::string password;
};
BOOST_DESCRIBE_STRUCT(ExportRequest, (), (password))

constexpr std::uint64_t kPasswordBodyLimit = 1 << 20;

// "Tarnwheel-" + today's local date + ".twbackup".
std::string backupFileName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char date[40];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return std::string("Tarnwheel-") + date + ".twbackup";
}

// A private temporary file, closed and removed when it goes out of scope.
struct TempFile {
  Fd fd;
  std::string path;
  TempFile() = default;
  TempFile(TempFile&& o) noexcept : fd(std::move(o.fd)), path(std::exchange(o.path, {})) {}
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<TempFile> makeTempFile() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tarnwheel-XXXXXX.twbackup").string();
  int fd = ::mkostemps(pattern.data(), 9, O_CLOEXEC);  // 0600
  if (fd < 0) return fail(osError("create", pattern, errno));
  TempFile t;
  t.fd = Fd(fd);
  t.path = pattern;
  return t;
}

Status writeAll(int fd, std::span<const std::uint8_t> b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("write backup", errno));
    b = b.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

struct ImportAnswer {
  bool imported = true;
  bool reopening = false;
};
BOOST_DESCRIBE_STRUCT(ImportAnswer, (), (imported, reopening))

// The import answers what it must without a store error's mapping.
constexpr std::string_view kChooseBackup = "请选择工作区备份";

void handleImport(server& srv, Request& req, ResponseWriter& w) {
  std::unique_lock transfer(srv.transfer, std::try_to_lock);
  if (!transfer.owns_lock()) return respondError(w, 409, "另一个工作区传输正在进行");
  auto boundary = MultipartReader::boundaryOf(req.headers.get("Content-Type"));
  if (!boundary) return respondError(w, 400, kChooseBackup);
  MultipartReader form(*req.body, *boundary);

  auto first = form.next();
  if (!first) return respondError(w, 400, kChooseBackup);
  if (!*first || (*first)->name != "password") return respondError(w, 400, "请填写备份密码");
  std::string password;
  local::Wiped wipePassword(password);
  {
    char buf[16 * 1024];
    for (;;) {
      auto n = form.read(buf, sizeof buf);
      if (!n || password.size() + *n >= kPasswordBodyLimit) {
        OPENSSL_cleanse(buf, sizeof buf);
        return respondError(w, 400, "备份密码无效");
      }
      if (*n == 0) break;
      password.append(buf, *n);
    }
    OPENSSL_cleanse(buf, sizeof buf);
  }
  auto second = form.next();
  if (!second || !*second || (*second)->name != "backup") return respondError(w, 400, kChooseBackup);

  // The upload goes to a private file first, still encrypted (its header holds the master key in
  // the clear), so that a slow upload never holds the store lock. Removed on every way out.
  auto spool = makeTempFile();
  if (!spool) return respondError(w, statusOf(spool.error()), spool.error().message());
  const int fd = spool->fd.get();
  {
    // The form hands out at most one network read at a time; the buffer is filled before each
    // write so that the file gets few large writes.
    std::vector<char> buf(1 << 20);
    for (bool end = false; !end;) {
      std::size_t filled = 0;
      while (filled < buf.size()) {
        auto n = form.read(buf.data() + filled, buf.size() - filled);
        if (!n) return respondError(w, 400, "读取工作区备份失败：" + n.error().message());
        if (*n == 0) {
          end = true;
          break;
        }
        filled += *n;
      }
      Status st = writeAll(fd, std::span<const std::uint8_t>(
                                   reinterpret_cast<const std::uint8_t*>(buf.data()), filled));
      if (!st) return respondError(w, statusOf(st.error()), st.error().message());
    }
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    Error e = errnoError("backup file", errno);
    return respondError(w, statusOf(e), e.message());
  }
  auto store = storeOr500(srv, w);
  if (!store) return;
  age::Source source = [fd](std::span<std::uint8_t> out) -> Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errnoError("read backup", errno));
      return static_cast<std::size_t>(n);
    }
  };
  Status st = store->ImportWorkspace(srv.workspaceBase, source, password);
  if (!st) return respondError(w, statusOf(st.error()), st.error().message());

  respond(w, 200, ImportAnswer{.imported = true, .reopening = srv.desktopChild});
  (void)w.flush();
  if (srv.desktopChild) {
    std::fwrite("TARNWHEEL_WORKSPACE_IMPORTED\n", 1, 29, stdout);
    std::fflush(stdout);
  }
  srv.quit();
}

}  // namespace

void addTransferRoutes(Router& api, server& srv) {
  api.handle("POST /api/workspace/export", [&srv](Request& req, ResponseWriter& w) {
    std::unique_lock transfer(srv.transfer, std::try_to_lock);
    if (!transfer.owns_lock()) return respondError(w, 409, "另一个工作区传输正在进行");
    ExportRequest body;
    struct Wipe {
      std::string& s;
      ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipe{body.password};
    if (!limitedBody(w, req, body, kPasswordBodyLimit)) return;
    auto store = storeOr500(srv, w);
    if (!store) return;

    // The whole file first: a failed export must never reach the user as a partial download.
    auto temp = makeTempFile();
    if (!temp) return respondError(w, statusOf(temp.error()), temp.error().message());
    const int fd = temp->fd.get();
    Status st = store->ExportWorkspace(
        [fd](std::span<const std::uint8_t> b) { return writeAll(fd, b); }, body.password);
    OPENSSL_cleanse(body.password.data(), body.password.size());
    if (!st) return respondError(w, statusOf(st.error()), st.error().message());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      Error e = errnoError("backup file", errno);
      return respondError(w, statusOf(e), e.message());
    }

    w.headers().set("Content-Type", "application/octet-stream");
    w.headers().set("Content-Disposition", "attachment; filename=\"" + backupFileName() + "\"");
    w.headers().set("Content-Length", std::to_string(info.st_size));
    w.writeHeader(200);
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a read error now can only cut the download short
      if (!w.write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
    }
  });

  api.handle("POST /api/workspace/import",
             [&srv](Request& req, ResponseWriter& w) { handleImport(srv, req, w); });
}

}  // namespace tw::server
