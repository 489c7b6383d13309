// The backup export: the table list, the tar writer and the archive's content.
#include "local/backup.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/quote.h"
#include "engine/inputs.h"
#include "local/credentials.h"
#include "local/webhooks.h"
#include "local/backup_locale.h"

namespace tw::local {

namespace {

// The order is part of the format.
constexpr BackupTable kTables[] = {
    {"credential_slots", "id,name,origin,header,scheme"},
    {"credential_models", "id,base_url,model"},
    {"credential_secrets", "id,sealed"},
    {"author_memory", "flow,body", true},
    {"author_chats", "flow,identity", true},
    {"author_messages", "flow,role,content", true},
    {"author_settings", "id,slot", true},
    {"workflow_names", "flow,name"},
    {"workflow_numbers", "number,flow"},
    {"workflow_trash", "flow,published,draft,trashed_at"},
    {"deleted_workflows", "flow,last_version"},
    {"revisions", "flow,version,body"},
    {"workflows", "id,published,draft"},
    {"manual_defaults", "flow,version,body"},
    {"runs", "id,flow,body"},
    {"artifacts", "run,name,body"},
    {"step_outputs", "run,node,body"},
    {"workflow_timers", "flow,revision,anchor,body"},
    {"schedule_runs", "flow,last_day"},
    {"webhook_secrets", "flow,sealed"},
    {"webhook_pauses", "flow"},
    {"webhook_keys", "flow,version,digest"},
    {"webhook_deliveries", "flow,delivery_key,payload_digest,run"},
};

std::vector<std::string_view> splitColumns(std::string_view columns) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t comma = columns.find(',');
    out.push_back(columns.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    columns.remove_prefix(comma + 1);
  }
}

std::string base64(const Bytes& b) {
  return engine::encodeBase64({reinterpret_cast<const char*>(b.data()), b.size()});
}

// Characters up to 0x7f as JSON; "<", ">" and "&" escaped like every JSON the program writes.
void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::span<const BackupTable> backupTables() {
  return kTables;
}

const BackupTable* findBackupTable(std::string_view name) {
  for (const BackupTable& t : kTables)
    if (t.name == name) return &t;
  return nullptr;
}

// ---- tar writer ----

struct TarWriter::Impl {
  archive* a = nullptr;
  age::Sink sink;
  std::optional<Error> sinkError;
  ~Impl() {
    if (a) archive_write_free(a);
  }
  Error error(std::string_view what) {
    if (sinkError) return *sinkError;
    const char* msg = archive_error_string(a);
    return Error(std::string(what) + ": " + (msg ? msg : "archive error"));
  }
  Status header(const std::string& name, unsigned type, unsigned perm, std::uint64_t size) {
    ArchiveLocale utf8;
    archive_entry* e = archive_entry_new();
    if (!e) return fail("tar: out of memory");
    archive_entry_set_pathname_utf8(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, perm);
    archive_entry_set_size(e, type == AE_IFREG ? static_cast<la_int64_t>(size) : 0);
    int rc = archive_write_header(a, e);
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) return fail(error("tar header " + name));
    return ok();
  }
};

TarWriter::TarWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarWriter::~TarWriter() = default;

Result<std::unique_ptr<TarWriter>> TarWriter::open(age::Sink sink) {
  ArchiveLocale utf8;
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  impl->a = archive_write_new();
  if (!impl->a) return fail("tar: out of memory");
  // pax only where a long or non-ASCII name needs it; no padding after the end marker.
  if (archive_write_set_format_pax_restricted(impl->a) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(impl->a, 1) != ARCHIVE_OK)
    return fail(impl->error("tar"));
  auto write = [](archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
    auto* s = static_cast<Impl*>(self);
    auto r = s->sink(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buf), n));
    if (!r) {
      s->sinkError = r.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open2(impl->a, impl.get(), nullptr, write, nullptr, nullptr) != ARCHIVE_OK)
    return fail(impl->error("tar"));
  return std::unique_ptr<TarWriter>(new TarWriter(std::move(impl)));
}

Status TarWriter::directory(const std::string& name) {
  return impl_->header(name, AE_IFDIR, 0700, 0);
}

Status TarWriter::file(const std::string& name, std::uint64_t size, const age::Source& read,
                       const Error& changed) {
  TRY_STATUS(impl_->header(name, AE_IFREG, 0600, size));
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t left = size;
  // Bytes are counted here: libarchive would pad a short file with zeros or cut a long one.
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    std::size_t n = TRY(read(std::span<std::uint8_t>(buf.data(), want)));
    if (n == 0) return fail(changed);
    ArchiveLocale utf8;
    la_ssize_t w = archive_write_data(impl_->a, buf.data(), n);
    if (w < 0 || static_cast<std::size_t>(w) != n) return fail(impl_->error("tar write " + name));
    left -= n;
  }
  std::uint8_t extra = 0;
  if (TRY(read(std::span<std::uint8_t>(&extra, 1))) != 0) return fail(changed);
  ArchiveLocale utf8;
  if (archive_write_finish_entry(impl_->a) != ARCHIVE_OK) return fail(impl_->error("tar " + name));
  return ok();
}

Status TarWriter::close() {
  ArchiveLocale utf8;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) return fail(impl_->error("tar close"));
  return ok();
}

Status tarData(TarWriter& tar, const std::string& name, std::string_view bytes) {
  std::size_t pos = 0;
  age::Source src = [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
    std::size_t n = std::min(out.size(), bytes.size() - pos);
    std::copy_n(bytes.data() + pos, n, out.data());
    pos += n;
    return n;
  };
  return tar.file(name, bytes.size(), src, Error("tar: entry changed " + name));
}

// ---- archive content ----

Result<bool> hasLegacyChats(Db& db) {
  Stmt st = TRY(db.prepare(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='author_chats')"));
  return TRY(st.step()) && st.int64(0) != 0;
}

Status writeTable(Db& db, TarWriter& tar, const BackupTable& table) {
  // Names come from the fixed list above, never from input.
  const auto columns = splitColumns(table.columns);
  std::string select;
  for (std::string_view c : columns) {
    if (!select.empty()) select += ',';
    select += "typeof(" + std::string(c) + ")," + std::string(c);
  }
  Stmt st =
      TRY(db.prepare("SELECT " + select + " FROM " + std::string(table.name) + " ORDER BY rowid"));
  const std::string entry = "records/" + std::string(table.name);
  std::string row;
  while (TRY(st.step())) {
    row = "[";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) row += ',';
      const int at = static_cast<int>(2 * i + 1);
      const std::string type = st.text(at - 1);
      if (type == "integer") {
        row += "{\"n\":" + std::to_string(st.int64(at)) + "}";
      } else if (type == "text") {
        row += "{\"t\":";
        appendJsonString(row, st.text(at));
        row += "}";
      } else if (type == "blob") {
        row += "{\"b\":\"" + base64(st.bytes(at)) + "\"}";
      } else {
        return fail("无法导出表 " + std::string(table.name) + " 的列 " + std::string(columns[i]));
      }
    }
    row += "]";
    TRY_STATUS(tarData(tar, entry, row));
  }
  return ok();
}

namespace {

// The restore refuses these names; refuse them here already so that no backup is written that
// cannot be restored.
Status checkRestorable(const std::string& path) {
  if (auto p = backupFilePath(path); !p)
    return fail(Error("工作目录中的文件 " + quoteQ(path) + " 无法备份：" + p.error().message()));
  return ok();
}

Status walk(TarWriter& tar, const Root& root, const std::string& dir) {
  std::vector<DirEntry> entries;
  TRY_STATUS(root.readEntries(dir, 256, [&](std::span<const DirEntry> batch) -> Status {
    entries.insert(entries.end(), batch.begin(), batch.end());
    return ok();
  }));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const DirEntry& e : entries) {
    const std::string path = dir == "." ? e.name : dir + "/" + e.name;
    FileStatus st = TRY(root.lstat(path));
    if (st.isDirectory()) {
      TRY_STATUS(checkRestorable(path));
      TRY_STATUS(tar.directory("files/" + path + "/"));
      TRY_STATUS(walk(tar, root, path));
      continue;
    }
    if (!st.isRegular()) return fail(Error("工作目录包含无法迁移的链接或特殊文件 " + quoteQ(path)));
    TRY_STATUS(checkRestorable(path));
    Fd fd = TRY(OpenBackupFile(root, path));
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode))
      return fail(Error("文件已变化 " + quoteQ(path)));
    age::Source src = [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
      for (;;) {
        ssize_t n = ::read(fd.get(), out.data(), out.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(osError("read", path, errno));
        return static_cast<std::size_t>(n);
      }
    };
    TRY_STATUS(tar.file("files/" + path, static_cast<std::uint64_t>(now.st_size), src,
                        Error("文件已变化 " + quoteQ(path))));
  }
  return ok();
}

}  // namespace

Status writeFiles(TarWriter& tar, const std::string& folder) {
  Root root = TRY(openFolderRoot(folder));
  return walk(tar, root, ".");
}

// ---- secrets ----

Status verifyBackupSecrets(Db& db, const Bytes& key) {
  {
    Stmt q = TRY(db.prepare(
        "SELECT s.flow,k.version,s.sealed,k.digest FROM webhook_secrets s "
        "LEFT JOIN webhook_keys k ON s.flow=k.flow"));
    while (TRY(q.step())) {
      if (q.isNull(1)) return fail(ErrVaultUnavailable.detail(kWebhookIntegrity));
      std::string token =
          TRY(openWebhookSecret(key, q.text(0), q.int64(1), q.bytes(2), q.bytes(3)));
      wipe(token);
    }
  }
  Stmt q = TRY(db.prepare(
      "SELECT s.id,s.sealed,c.id,c.origin,c.header,c.scheme FROM credential_secrets s "
      "LEFT JOIN credential_slots c ON c.id=s.id"));
  std::optional<CredentialCipher> cipher;
  while (TRY(q.step())) {
    if (!cipher) {
      auto made = credentialCipher(key);
      if (!made) return fail(Error("工作区主密钥无效"));
      cipher.emplace(std::move(*made));
    }
    if (q.isNull(2))
      return fail(Error("凭证 " + quoteQ(q.text(0)) + " 缺少对应的凭证设置"));
    const std::string ad =
        secretContext(q.text(2), "", q.text(3), q.text(4), q.text(5), "", "");
    auto opened = cipher->open(q.bytes(1), ad);
    if (!opened) return fail(Error("工作区凭证完整性校验失败"));
    wipe(*opened);
  }
  return ok();
}

// ---- export ----

Status BackupPart::ExportWorkspace(const age::Sink& out, std::string_view password,
                                   int workFactor) {
  if (codePoints(password) < 8) return fail(ErrInvalid.detail("备份密码至少需要 8 个字符"));
  std::lock_guard lock(core.mu);
  if (core.closed || !core.workers.empty())
    return fail(ErrConflict.detail("请等当前运行结束后再导出工作区"));
  // Older workspaces may lack the webhook tables.
  TRY_STATUS(core.db.exec(kWebhookTables));

  // Old one-item-per-credential secrets are sealed first, so that they travel too.
  TRY_STATUS(credentials.migrateLegacy(false));

  Bytes key;
  Wiped wipeKey(key);
  if (TRY(keys.sealedRowsExist())) {
    auto loaded = keys.loadMasterKey(false, false);
    if (!loaded) return fail(wrap("无法导出已有凭证：", loaded.error()));
    key = std::move(*loaded);
  }

  Tx tx = TRY(core.db.begin());  // one consistent read; rolled back, nothing is written
  // A backup whose secrets would not open is never written.
  TRY_STATUS(verifyBackupSecrets(core.db, key));
  auto enc = TRY(age::Encryptor::begin(password, out, workFactor));
  auto tar = TRY(TarWriter::open([&](std::span<const std::uint8_t> b) { return enc->write(b); }));
  std::string header = "{\"Version\":1,\"Key\":";
  header += key.empty() ? "null" : "\"" + base64(key) + "\"";
  header += "}";
  TRY_STATUS(tarData(*tar, std::string(kHeaderEntry), header));
  OPENSSL_cleanse(header.data(), header.size());
  const bool legacy = TRY(hasLegacyChats(core.db));
  for (const BackupTable& t : backupTables()) {
    if (t.legacy && !legacy) continue;
    TRY_STATUS(writeTable(core.db, *tar, t));
  }
  TRY_STATUS(writeFiles(*tar, core.folder));
  TRY_STATUS(tar->close());
  TRY_STATUS(enc->finish());
  return tx.rollback();
}

}  // namespace tw::local
