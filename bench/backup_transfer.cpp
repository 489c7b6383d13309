// Workspace export and restore of a large files folder (1 GiB by default; TW_BENCH_BACKUP_MIB
// sets another size): throughput of file data apart from the scrypt step, wall and CPU time, and
// the growth of resident memory.
//
// The export writes into a file and the restore reads from it, as the transfer routes do with
// their temporary files. The scrypt step is timed apart: for the export it ends when the first
// byte reaches the sink (the header is written right after the key derivation), for the restore
// when the first payload byte past the header is read. Memory: at that same moment the peak RSS is
// reset (/proc/self/clear_refs) and the current RSS taken as the baseline, so "growth" is the
// peak over the rest of the operation minus that baseline, without scrypt's 256 MiB.
// Prints figures; never fails.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local/store.h"
#include "platform/vault.h"

namespace {

using namespace tw;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "benchmark password";

// kB of a line of /proc/self/status.
long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

void resetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd >= 0) {
    (void)!::write(fd, "5", 1);
    ::close(fd);
  }
}

double userSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The moment the scrypt step is over: times, CPU and the RSS baseline (peak reset there).
struct Mark {
  bool taken = false;
  Clock::time_point at;
  double cpu = 0, user = 0;
  long peakBefore = 0;  // peak RSS up to here (includes scrypt)
  long rss = 0;
  void take() {
    if (taken) return;
    taken = true;
    at = Clock::now();
    cpu = cpuSeconds();
    user = userSeconds();
    peakBefore = statusKb("VmHWM:");
    resetPeak();
    rss = statusKb("VmRSS:");
  }
};

void report(const char* what, std::uint64_t bytes, Clock::time_point start, double cpuStart,
            const Mark& mark) {
  const auto end = Clock::now();
  const double cpuEnd = cpuSeconds(), userEnd = userSeconds();
  const long peak = statusKb("VmHWM:");
  const double mib = static_cast<double>(bytes) / (1 << 20);
  const double wall = seconds(end - mark.at), cpu = cpuEnd - mark.cpu;
  std::printf("%s: %.0f MiB of files\n", what, mib);
  std::printf("  scrypt step      wall %6.2f s  cpu %6.2f s\n", seconds(mark.at - start),
              mark.cpu - cpuStart);
  std::printf("  file data        wall %6.2f s  cpu %6.2f s (user %.2f, system %.2f)  -> %7.1f MiB/s "
              "wall, %7.1f MiB/s cpu\n",
              wall, cpu, userEnd - mark.user, cpu - (userEnd - mark.user), mib / wall, mib / cpu);
  std::printf("  RSS growth apart from scrypt: %.1f MiB (baseline %.1f MiB, peak after %.1f MiB; "
              "peak incl. scrypt %.1f MiB)\n",
              (peak - mark.rss) / 1024.0, mark.rss / 1024.0, peak / 1024.0,
              mark.peakBefore / 1024.0);
}

// Deterministic incompressible bytes.
void fillRandom(std::vector<char>& buf, std::uint64_t& state) {
  auto* w = reinterpret_cast<std::uint64_t*>(buf.data());
  for (std::size_t i = 0; i < buf.size() / 8; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    w[i] = state;
  }
}

std::uint64_t writeFile(const std::string& path, std::uint64_t size, std::uint64_t& state) {
  std::vector<char> buf(1 << 20);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    fillRandom(buf, state);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    out.write(buf.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return size;
}

// Half in one large file, the rest in 64 medium files and 512 small ones.
std::uint64_t makeFiles(const std::string& folder, std::uint64_t total) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull, written = 0;
  fs::create_directories(folder + "/big");
  fs::create_directories(folder + "/medium");
  fs::create_directories(folder + "/small/notes");
  written += writeFile(folder + "/big/archive.bin", total / 2, state);
  const std::uint64_t smallSize = 4096, smalls = 512;
  const std::uint64_t medium = (total - total / 2 - smalls * smallSize) / 64;
  for (int i = 0; i < 64; ++i)
    written += writeFile(folder + "/medium/part-" + std::to_string(i) + ".bin", medium, state);
  for (std::uint64_t i = 0; i < smalls; ++i)
    written += writeFile(folder + "/small/notes/n" + std::to_string(i) + ".md", smallSize, state);
  return written;
}

std::uint64_t folderBytes(const std::string& folder) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

}  // namespace

int main() {
  std::uint64_t mib = 1024;
  if (const char* env = std::getenv("TW_BENCH_BACKUP_MIB")) mib = std::strtoull(env, nullptr, 10);
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-bench-backup-XXXXXX";
  if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 0;
  }
  const std::string base = dir + "/base", backupPath = dir + "/backup.twbackup";
  auto vault = std::make_shared<platform::MemoryVault>();
  auto store = local::OpenWithVault(base, vault);
  if (!store) {
    std::printf("cannot open a workspace: %s\n", store.error().message().c_str());
    return 0;
  }
  const std::uint64_t bytes = makeFiles((*store)->Folder, mib << 20);
  ::sync();  // the export reads from the page cache, the restore's writes start from a clean disk

  // ---- export ----
  {
    int fd = ::open(backupPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Mark mark;
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    Status st = (*store)->ExportWorkspace(
        [&](std::span<const std::uint8_t> b) -> Status {
          mark.take();
          for (std::size_t off = 0; off < b.size();) {
            ssize_t n = ::write(fd, b.data() + off, b.size() - off);
            if (n < 0) return fail(errnoError("write", errno));
            off += static_cast<std::size_t>(n);
          }
          return ok();
        },
        kPassword);
    if (!st) std::printf("export failed: %s\n", st.error().message().c_str());
    report("export", bytes, start, cpuStart, mark);
    ::close(fd);
    struct stat info {};
    ::stat(backupPath.c_str(), &info);
    std::printf("  backup file %.1f MiB\n", static_cast<double>(info.st_size) / (1 << 20));
    std::fflush(stdout);
  }

  // ---- restore ----
  {
    int fd = ::open(backupPath.c_str(), O_RDONLY | O_CLOEXEC);
    // The header ends with the "---" line, followed by the 16-byte payload nonce.
    std::string head(4096, '\0');
    head.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(fd, head.data(), 4096, 0))));
    const std::size_t macLine = head.find("\n---");
    const std::size_t headerEnd =
        macLine == std::string::npos ? 0 : head.find('\n', macLine + 1) + 1 + 16;
    std::uint64_t offset = 0;
    Mark mark;
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    age::Source source = [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
      if (offset >= headerEnd) mark.take();
      ssize_t n = ::read(fd, out.data(), out.size());
      if (n < 0) return fail(errnoError("read", errno));
      offset += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    };
    Status st = (*store)->ImportWorkspace(base, source, kPassword);
    if (!st) std::printf("restore failed: %s\n", st.error().message().c_str());
    report("restore", bytes, start, cpuStart, mark);
    ::close(fd);
    (*store)->Close();
    if (auto active = local::ActiveWorkspace(base)) {
      const std::uint64_t restored = folderBytes(*active);
      std::printf("  restored workspace holds %.1f MiB (files written: %.1f MiB)\n",
                  static_cast<double>(restored) / (1 << 20), static_cast<double>(bytes) / (1 << 20));
    }
  }
  store->reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
