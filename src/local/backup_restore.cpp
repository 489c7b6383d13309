// The restore side of the backup archive: reading the tar stream and checking every entry.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <vector>

#include "base/json.h"
#include "engine/inputs.h"
#include "local/backup.h"
#include "local/backup_locale.h"

namespace tw::local {

namespace {

const char* const kNotBackup = "不是受支持的 Tarnwheel 工作区备份";
const char* const kBadHeader = "备份格式或版本无效";
const char* const kBadPath = "备份包含无效的文件路径";
const char* const kBadType = "备份包含不支持的文件类型";
const char* const kUnknownEntry = "未知的备份条目";

// A member by exact name, else without regard to letter case.
const boost::json::value* member(const boost::json::object& o, std::string_view name) {
  if (auto it = o.find(name); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return &kv.value();
  }
  return nullptr;
}

}  // namespace

// ---- tar reader ----

struct TarReader::Impl {
  archive* a = nullptr;
  age::Source source;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(64 * 1024);
  std::uint64_t fed = 0;  // bytes handed to libarchive
  std::optional<Error> sourceError;
  ~Impl() {
    if (a) archive_read_free(a);
  }
  Error error(std::string_view what) {
    if (sourceError) return *sourceError;
    const char* msg = archive_error_string(a);
    return Error(std::string(what) + ": " + (msg ? msg : "archive error"));
  }
};

TarReader::TarReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarReader::~TarReader() = default;

Result<std::unique_ptr<TarReader>> TarReader::open(age::Source source) {
  ArchiveLocale utf8;
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  impl->a = archive_read_new();
  if (!impl->a) return fail("tar: out of memory");
  if (archive_read_support_format_tar(impl->a) != ARCHIVE_OK) return fail(impl->error("tar"));
  auto read = [](archive*, void* self, const void** out) -> la_ssize_t {
    auto* s = static_cast<Impl*>(self);
    auto n = s->source(s->buf);
    if (!n) {
      s->sourceError = n.error();
      return -1;
    }
    s->fed += *n;
    *out = s->buf.data();
    return static_cast<la_ssize_t>(*n);
  };
  if (archive_read_open(impl->a, impl.get(), nullptr, read, nullptr) != ARCHIVE_OK)
    return fail(impl->error("tar"));
  return std::unique_ptr<TarReader>(new TarReader(std::move(impl)));
}

Result<std::optional<TarReader::Entry>> TarReader::next() {
  ArchiveLocale utf8;
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(impl_->a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<Entry>();
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(impl_->error("tar"));
  Entry out;
  const char* name = archive_entry_pathname_utf8(e);
  if (!name) name = archive_entry_pathname(e);
  if (!name) return fail(Error(kBadPath));
  out.name = name;
  if (archive_entry_hardlink(e) || archive_entry_symlink(e)) {
    out.kind = Entry::Other;
  } else if (archive_entry_filetype(e) == AE_IFREG) {
    out.kind = Entry::Regular;
  } else if (archive_entry_filetype(e) == AE_IFDIR) {
    out.kind = Entry::Directory;
  }
  out.size = archive_entry_size(e) > 0 ? static_cast<std::uint64_t>(archive_entry_size(e)) : 0;
  return std::optional<Entry>(std::move(out));
}

Result<std::size_t> TarReader::read(std::span<std::uint8_t> out) {
  ArchiveLocale utf8;
  la_ssize_t n = archive_read_data(impl_->a, out.data(), out.size());
  if (n < 0) return fail(impl_->error("tar"));
  return static_cast<std::size_t>(n);
}

Status TarReader::expectEnd() {
  // What libarchive took beyond the end marker, then whatever the stream still holds.
  if (static_cast<std::uint64_t>(archive_filter_bytes(impl_->a, 0)) < impl_->fed)
    return fail(Error("备份末尾含意外数据"));
  std::uint8_t b = 0;
  if (TRY(impl_->source(std::span<std::uint8_t>(&b, 1))) != 0)
    return fail(Error("备份末尾含意外数据"));
  return ok();
}

// ---- entries ----

Result<std::string> backupFilePath(std::string_view name) {
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.starts_with('/') || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return fail(Error(kBadPath));
  std::string_view rest = name;
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return fail(Error(kBadPath));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(name);
}

namespace {

// Reads the current entry whole; only for records and the header, one row at a time. A record
// holds one database row, which SQLite itself caps far below this; a larger entry is damage or
// hostile, and is refused before it is held in memory.
constexpr std::size_t kMaxRecordEntry = 256u << 20;

Result<std::string> readEntry(TarReader& tar) {
  std::string out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    std::size_t n = TRY(tar.read(buf));
    if (n == 0) return out;
    if (out.size() + n > kMaxRecordEntry) return fail(Error("备份记录值无效"));
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

// Folders below `root` for each element of `path`, created 0700 where missing; never through
// a link.
Result<Root> makeFolders(const Root& root, std::string_view path) {
  Root cur = TRY(root.openDir("."));
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string elem(path.substr(0, slash));
    if (::mkdirat(cur.fd(), elem.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(osError("mkdir", elem, errno));
    cur = TRY(cur.openDir(elem));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return cur;
}

}  // namespace

Result<Bytes> readBackupHeader(TarReader& tar) {
  auto first = TRY(tar.next());
  if (!first || first->name != kHeaderEntry || first->kind != TarReader::Entry::Regular ||
      first->size > kMaxHeaderEntry)
    return fail(ErrInvalid.detail(kNotBackup));
  std::string text = TRY(readEntry(tar));
  if (text.size() > kMaxHeaderEntry) return fail(ErrInvalid.detail(kNotBackup));
  auto parsed = json::parse(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!parsed || !parsed->is_object()) return fail(ErrInvalid.detail(kBadHeader));
  const auto& o = parsed->as_object();
  const boost::json::value* version = member(o, "Version");
  if (!version || !version->is_number() || version->to_number<double>() != 1.0)
    return fail(ErrInvalid.detail(kBadHeader));
  Bytes key;
  if (const boost::json::value* k = member(o, "Key"); k && !k->is_null()) {
    if (!k->is_string()) return fail(ErrInvalid.detail(kBadHeader));
    auto raw = engine::decodeBase64Strict(std::string_view(k->as_string()));
    if (!raw || raw->size() != 32) {
      if (raw) OPENSSL_cleanse(raw->data(), raw->size());
      return fail(ErrInvalid.detail(kBadHeader));
    }
    key.assign(raw->begin(), raw->end());
    OPENSSL_cleanse(raw->data(), raw->size());
  }
  return key;
}

Status insertRecord(Db& db, const BackupTable& table, std::string_view content) {
  std::size_t columns =
      1 + static_cast<std::size_t>(std::count(table.columns.begin(), table.columns.end(), ','));
  auto parsed = json::parse(content);
  if (!parsed || !parsed->is_array()) return fail(Error("备份记录字段不完整"));
  const auto& values = parsed->as_array();
  if (values.size() != columns) return fail(Error("备份记录字段不完整"));
  std::string sql =
      "INSERT INTO " + std::string(table.name) + " (" + std::string(table.columns) + ") VALUES (";
  for (std::size_t i = 0; i < columns; ++i) sql += i ? ",?" : "?";
  sql += ")";
  Stmt st = TRY(db.prepare(sql));
  for (std::size_t i = 0; i < columns; ++i) {
    const int at = static_cast<int>(i + 1);
    if (!values[i].is_object()) return fail(Error("备份记录值无效"));
    const auto& v = values[i].as_object();
    if (const auto* t = member(v, "t"); t && t->is_string()) {
      st.bind(at, std::string_view(t->as_string()));
    } else if (const auto* n = member(v, "n"); n && (n->is_int64() || n->is_uint64())) {
      if (n->is_uint64() && n->as_uint64() > static_cast<std::uint64_t>(INT64_MAX))
        return fail(Error("备份记录值无效"));
      st.bind(at, n->is_int64() ? n->as_int64() : static_cast<std::int64_t>(n->as_uint64()));
    } else if (const auto* b = member(v, "b"); b && b->is_string()) {
      auto bytes = engine::decodeBase64Strict(std::string_view(b->as_string()));
      if (!bytes) return fail(Error("备份记录值无效"));
      st.bind(at, blob(*bytes));  // copied by the binding
    } else {
      return fail(Error("备份记录值无效"));
    }
  }
  return st.done();
}

Status restoreFile(const Root& root, const TarReader::Entry& entry, TarReader& tar) {
  std::string path = TRY(backupFilePath(std::string_view(entry.name).substr(6)));
  if (entry.kind == TarReader::Entry::Directory) {
    TRY(makeFolders(root, path));
    return ok();
  }
  if (entry.kind != TarReader::Entry::Regular) return fail(Error(kBadType));
  std::size_t slash = path.rfind('/');
  Root parent = TRY(makeFolders(root, slash == std::string::npos ? "" : path.substr(0, slash)));
  std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  Fd fd = TRY(parent.openFile(leaf, O_WRONLY | O_CREAT | O_EXCL, 0600));
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    std::size_t n = TRY(tar.read(buf));
    if (n == 0) break;
    for (std::size_t off = 0; off < n;) {
      ssize_t w = ::write(fd.get(), buf.data() + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(osError("write", path, errno));
      off += static_cast<std::size_t>(w);
    }
  }
  // Synced with the whole workspace once the restore is complete.
  return fd.close();
}

Status restoreEntries(Db& db, const Root& root, TarReader& tar) {
  bool authorTables = false;
  for (;;) {
    auto entry = TRY(tar.next());
    if (!entry) break;
    if (entry->name.starts_with("records/")) {
      const BackupTable* table = findBackupTable(std::string_view(entry->name).substr(8));
      if (!table || entry->kind != TarReader::Entry::Regular) return fail(Error(kUnknownEntry));
      if (table->legacy && !authorTables) {
        TRY_STATUS(db.exec(
            "CREATE TABLE IF NOT EXISTS author_chats (flow TEXT PRIMARY KEY, identity TEXT NOT "
            "NULL);"
            "CREATE TABLE IF NOT EXISTS author_messages (flow TEXT NOT NULL, role TEXT NOT NULL, "
            "content TEXT NOT NULL);"
            "CREATE INDEX IF NOT EXISTS author_messages_flow ON author_messages(flow);"
            "CREATE TABLE IF NOT EXISTS author_memory (flow TEXT PRIMARY KEY, body TEXT NOT NULL);"
            "CREATE TABLE IF NOT EXISTS author_settings (id INTEGER PRIMARY KEY, slot TEXT NOT "
            "NULL);"));
        authorTables = true;
      }
      if (entry->size > kMaxRecordEntry) return fail(Error("备份记录值无效"));
      std::string content = TRY(readEntry(tar));
      TRY_STATUS(insertRecord(db, *table, content));
    } else if (entry->name.starts_with("files/")) {
      TRY_STATUS(restoreFile(root, *entry, tar));
    } else {
      return fail(Error(kUnknownEntry));
    }
  }
  return tar.expectEnd();
}

}  // namespace tw::local
