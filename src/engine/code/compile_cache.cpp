#include "engine/code/compile_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/confined_fs.h"
#include "base/context.h"
#include "engine/code/bundle.h"
#include "platform/paths.h"

namespace tw::engine {

namespace {

constexpr std::size_t kMaxCompiled = 1u << 20;   // larger compiles are not kept
constexpr std::size_t kMemoryBudget = 8u << 20;  // kept in memory before it starts over
constexpr std::size_t kMaxFiles = 512;           // on disk; the oldest go first
constexpr int kPruneEvery = 32;                  // writes between looks at the folder's size
constexpr std::string_view kMagic = "tarnwheel2-compiled ";
constexpr std::string_view kTemporary = ".tarnwheel-";  // writeFileBytes's temporary files

struct Cache {
  std::mutex mu;
  std::string folder;
  std::unordered_map<std::string, std::string> memory;
  std::size_t bytes = 0;
  int writes = 0;
};

Cache& cache() {
  static Cache* c = new Cache();  // used by detached warm-up threads until exit
  return *c;
}

// SHA-256 of the parts one after the other, in hex; empty when no digest could be made.
std::string digestHex(std::initializer_list<std::string_view> parts) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return {};
  bool good = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (auto part : parts) good = good && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  good = good && EVP_DigestFinal_ex(ctx, d, &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (!good) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// Names the transformer build, the settings and the source, so that an upgrade or another setting
// never finds an old compile. Empty when no digest could be made (nothing is kept then).
std::string keyOf(std::string_view source, bool limitCalls) {
  return digestHex({kTransformBundleDigest, limitCalls ? "\nrun\n" : "\ncheck\n", source});
}

// An entry's first line names its key and the digest of the rest, so that a file copied or
// renamed into place, or one cut short by a crash, is not taken.
std::string headOf(const std::string& key, std::string_view compiled) {
  return std::string(kMagic) + key + " " + digestHex({compiled}) + "\n";
}

std::optional<std::string> readKept(const std::string& folder, const std::string& key) {
  auto root = Root::open(folder);
  if (!root) return std::nullopt;
  auto file = openRegular(*root, key);
  struct stat st;
  if (!file || ::fstat(file->get(), &st) != 0 ||
      std::size_t(st.st_size) > kMaxCompiled + kMagic.size() + 2 * key.size() + 2)
    return std::nullopt;
  auto text = readAll(*file);
  if (!text) return std::nullopt;
  ::futimens(file->get(), nullptr);  // in use: the folder's pruning keeps it
  auto cut = text->find('\n');
  if (cut == std::string::npos) return std::nullopt;
  std::string_view compiled = std::string_view(*text).substr(cut + 1);
  if (text->compare(0, cut + 1, headOf(key, compiled)) != 0) return std::nullopt;
  return std::string(compiled);
}

// Keeps the folder to its size, oldest first; half-written files of a crash go too.
void prune(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::pair<timespec, std::string>> kept;
  std::vector<std::string> stale;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    struct stat st;
    if (::fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (name.starts_with(kTemporary)) {
      if (now.tv_sec - st.st_mtim.tv_sec > 600) stale.push_back(name);
    } else if (name.size() == 64) {
      kept.emplace_back(st.st_mtim, name);
    }
  }
  if (kept.size() > kMaxFiles) {
    std::ranges::sort(kept, [](const auto& a, const auto& b) {
      return std::pair(a.first.tv_sec, a.first.tv_nsec) <
             std::pair(b.first.tv_sec, b.first.tv_nsec);
    });
    for (std::size_t i = 0; i < kept.size() - kMaxFiles * 3 / 4; ++i)
      stale.push_back(kept[i].second);
  }
  for (const auto& name : stale) ::unlinkat(dirfd(dir), name.c_str(), 0);
  ::closedir(dir);
}

void writeKept(const std::string& folder, const std::string& key, const std::string& compiled) {
  if (!platform::makeDirs(folder, 0700)) return;
  auto root = Root::open(folder);
  if (!root) return;
  (void)writeFileBytes(Context::background(), *root, key, headOf(key, compiled) + compiled);
}

}  // namespace

void setCompileCacheFolder(std::string folder) {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.folder = std::move(folder);
  // Starts over, as a new session would: the next compile is looked up on disk.
  c.memory.clear();
  c.bytes = 0;
  c.writes = 0;
}

std::optional<std::string> cachedCompile(std::string_view source, bool limitCalls) {
  auto& c = cache();
  std::string key = keyOf(source, limitCalls);
  if (key.empty()) return std::nullopt;
  std::string folder;
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.memory.find(key); it != c.memory.end()) return it->second;
    folder = c.folder;
  }
  if (folder.empty()) return std::nullopt;
  auto kept = readKept(folder, key);
  if (!kept) return std::nullopt;
  std::lock_guard lock(c.mu);
  if (c.bytes + kept->size() > kMemoryBudget) {
    c.memory.clear();
    c.bytes = 0;
  }
  if (c.memory.emplace(key, *kept).second) c.bytes += kept->size();
  return kept;
}

bool compileKeptInMemory(std::string_view source, bool limitCalls) {
  std::string key = keyOf(source, limitCalls);
  auto& c = cache();
  std::lock_guard lock(c.mu);
  return !key.empty() && c.memory.contains(key);
}

void keepCompile(std::string_view source, bool limitCalls, const std::string& compiled) {
  if (compiled.size() > kMaxCompiled) return;
  auto& c = cache();
  std::string key = keyOf(source, limitCalls);
  if (key.empty()) return;
  std::string folder;
  bool pruneNow = false;
  {
    std::lock_guard lock(c.mu);
    if (c.memory.contains(key)) return;
    if (c.bytes + compiled.size() > kMemoryBudget) {
      c.memory.clear();
      c.bytes = 0;
    }
    c.memory.emplace(key, compiled);
    c.bytes += compiled.size();
    folder = c.folder;
    if (!folder.empty()) pruneNow = c.writes++ % kPruneEvery == 0;
  }
  if (folder.empty()) return;
  writeKept(folder, key, compiled);
  if (pruneNow) prune(folder);
}

}  // namespace tw::engine
