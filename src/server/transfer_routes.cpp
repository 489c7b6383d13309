// Workspace transfer: the encrypted export as a download, one transfer at a time.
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
#include "local/store.h"
#include "server/api.h"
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
}

}  // namespace tw::server
