#pragma once
// The backup part of the store: the encrypted export of a workspace (backup.cpp) and the checks
// its restore applies to an archive (backup_restore.cpp).
//
// Archive: an uncompressed tar stream inside the age layer. First the header entry
// "tarnwheel-workspace", then one "records/<table>" entry per row, table by table in the order
// of kBackupTables and by rowid within a table, then "files/..." entries in the walk order of the
// files folder. Entries carry only name, type, mode and size.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/age.h"
#include "base/confined_fs.h"
#include "local/core.h"
#include "local/sealing.h"

namespace tw::local {

// A table a backup carries and its columns, in the order export writes and restore reads them.
struct BackupTable {
  std::string_view name;
  std::string_view columns;  // comma-separated
  bool legacy = false;       // an author_ table: only exported when author_chats exists
};

// The one list of tables in a backup. A table that comes into the schema and belongs in a
// backup is added here, at its place in the order.
std::span<const BackupTable> backupTables();
// The list entry for a table name, or nullptr.
const BackupTable* findBackupTable(std::string_view name);

inline constexpr std::string_view kHeaderEntry = "tarnwheel-workspace";
inline constexpr std::size_t kMaxHeaderEntry = 1024;

// Writes a tar stream into a sink (libarchive, no padding beyond the end marker).
class TarWriter {
 public:
  static Result<std::unique_ptr<TarWriter>> open(age::Sink sink);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  Status directory(const std::string& name);  // mode 0700
  // A regular entry (mode 0600) whose content comes from `read`, exactly `size` bytes: a source
  // that ends early or has more is an error (`changed` names it).
  Status file(const std::string& name, std::uint64_t size, const age::Source& read,
              const Error& changed);
  // Writes the end-of-archive marker.
  Status close();

  struct Impl;

 private:
  explicit TarWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One regular entry (mode 0600) with these bytes.
Status tarData(TarWriter& tar, const std::string& name, std::string_view bytes);
// Whether the older agent-chat tables exist.
Result<bool> hasLegacyChats(Db& db);
// The table's rows, each as one record entry; "无法导出表 %s 的列 %s" for NULL or a float.
Status writeTable(Db& db, TarWriter& tar, const BackupTable& table);
// The files folder's entries, refusing what a restore could not put back.
Status writeFiles(TarWriter& tar, const std::string& folder);

// The restore's rule for a path below "files/": relative, no "." or ".." element, no empty
// element, no backslash. Returns the path without a trailing "/" or "备份包含无效的文件路径".
Result<std::string> backupFilePath(std::string_view name);

// Reads a tar stream from a source (libarchive, tar formats only, no filters).
class TarReader {
 public:
  struct Entry {
    std::string name;
    enum Kind { Regular, Directory, Other } kind = Other;
    std::uint64_t size = 0;
  };
  static Result<std::unique_ptr<TarReader>> open(age::Source source);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry, or nullopt at the end-of-archive marker.
  Result<std::optional<Entry>> next();
  // Content of the current entry; 0 at its end.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // After the end marker: fails with "备份末尾含意外数据" when any byte follows it.
  Status expectEnd();

  struct Impl;

 private:
  explicit TarReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The first entry: its name and size, and the backupHeader it holds. Returns the master key (32
// bytes) or an empty key. Errors: ErrInvalid with "不是受支持的 Tarnwheel 工作区备份" or
// "备份格式或版本无效".
Result<Bytes> readBackupHeader(TarReader& tar);
// Puts one record entry's row back ("备份记录字段不完整", "备份记录值无效").
Status insertRecord(Db& db, const BackupTable& table, std::string_view content);
// Puts one "files/..." entry back beneath `root`, reading its content from `tar`. Not synced:
// the restore syncs the whole new workspace once it is complete.
Status restoreFile(const Root& root, const TarReader::Entry& entry, TarReader& tar);
// Every entry after the header until the end marker: records into `db` (creating the author_
// tables on first use), files beneath `root`; then refuses trailing bytes.
Status restoreEntries(Db& db, const Root& root, TarReader& tar);

// Every sealed credential and webhook secret opens with `key` (an empty key opens nothing):
// "工作区主密钥无效", "工作区凭证完整性校验失败" or the webhook integrity message.
Status verifyBackupSecrets(Db& db, const Bytes& key);

// The restore's checks of the restored definitions ("备份中的工作流标识无效", "工作流 %s：%w")
// and timers ("备份中的定时设置无效").
Status validateBackupRevisions(Db& db);
Status validateBackupTimers(Db& db);

class KeySessionPart;
class CredentialsPart;

class BackupPart {
 public:
  BackupPart(StoreCore& core, KeySessionPart& keys, CredentialsPart& credentials)
      : core(core), keys(keys), credentials(credentials) {}

  // Writes one complete encrypted backup of the workspace into `out`.
  Status ExportWorkspace(const age::Sink& out, std::string_view password,
                         int workFactor = age::kWorkFactor);

 private:
  StoreCore& core;
  KeySessionPart& keys;
  CredentialsPart& credentials;
};

}  // namespace tw::local
