// The workspace restore: a backup goes into a brand-new workspace folder, is checked whole, and
// only then does the pointer file switch the program over to it. The workspace in use is never
// written to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/token.h"
#include "engine/validate.h"
#include "engine/workflow.h"
#include "local/backup.h"
#include "local/store.h"
#include "local/timer_plan.h"
#include "local/webhooks.h"
#include "platform/paths.h"

namespace tw::local {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPointerFile = "active-workspace";

// A damaged or wrongly keyed payload reads as what it is wherever it shows.
Error payloadError(const Error& e) {
  if (e.is(age::ErrDecrypt)) return ErrInvalid.detail("密码错误或备份文件损坏");
  return e;
}

Status syncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  Fd owned(fd);
  if (::fsync(fd) != 0) return fail(osError("sync", path, errno));
  return ok();
}

// Every file and folder of a restored workspace reaches the disk, in one sync of the file system
// rather than one per file: each file's writes were started as it was written, and a sync per
// file would wait for one journal commit each. `rootFd` was opened before the first write, so
// that the sync reports any write-back error since then.
Status syncTree(const std::string& root, int rootFd) {
  if (::syncfs(rootFd) != 0) return fail(osError("sync", root, errno));
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) TRY_STATUS(syncPath(it->path().string()));
  }
  if (ec) return fail(Error("sync " + root + ": " + ec.message()));
  return syncPath(root);
}

std::string hexKey(const Bytes& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() * 2);
  for (std::uint8_t b : key) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// base/active-workspace names `name`, replaced in one rename.
Status writePointer(const std::string& base, const std::string& name) {
  std::string temp = (fs::path(base) / ".active-XXXXXX").string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(osError("create", temp, errno));
  Fd file(fd);
  bool renamed = false;
  struct Remove {
    const std::string& path;
    bool& done;
    ~Remove() {
      if (!done) ::unlink(path.c_str());
    }
  } remove{temp, renamed};
  std::string problems;
  for (std::size_t off = 0; off < name.size();) {
    ssize_t n = ::write(fd, name.data() + off, name.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problems += osError("write", temp, errno).message();
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) problems += (problems.empty() ? "" : "; ") + osError("sync", temp, errno).message();
  if (auto closed = file.close(); !closed)
    problems += (problems.empty() ? "" : "; ") + closed.error().message();
  if (!problems.empty()) return fail(Error(problems));
  const std::string pointer = (fs::path(base) / kPointerFile).string();
  if (::rename(temp.c_str(), pointer.c_str()) != 0) return fail(osError("rename", pointer, errno));
  renamed = true;
  return syncPath(base);
}

}  // namespace

Status validateBackupRevisions(Db& db) {
  Stmt q = TRY(db.prepare("SELECT flow,body FROM revisions"));
  while (TRY(q.step())) {
    const std::string flow = q.text(0);
    engine::Workflow w = TRY(engine::decodeWorkflow(q.text(1)));
    if (w.id != flow || !engine::validID(flow)) return fail(Error("备份中的工作流标识无效"));
    if (auto valid = engine::Validate(w); !valid)
      return fail(wrap("工作流 " + flow + "：", valid.error()));
  }
  return ok();
}

Status validateBackupTimers(Db& db) {
  Stmt q = TRY(db.prepare(
      "SELECT t.revision,t.anchor,t.body,COALESCE((SELECT published FROM workflows WHERE "
      "id=t.flow),(SELECT published FROM workflow_trash WHERE flow=t.flow),0) "
      "FROM workflow_timers t"));
  while (TRY(q.step())) {
    TimerPlan plan;
    TRY_STATUS(json::decode(q.text(2), plan));
    const bool accepted = q.int64(0) > 0 && q.int64(3) != 0 &&
                          (plan.mode != kModeInterval || q.int64(1) > 0);
    if (!accepted) return fail(Error("备份中的定时设置无效"));
    TRY_STATUS(plan.validateRule());
  }
  return ok();
}

Status Store::restoreInto(Store& target, TarReader& tar, const Bytes& key, bool* keyWritten) {
  StoreCore& c = target.core;
  std::lock_guard lock(c.mu);
  TRY_STATUS(c.db.exec(kWebhookTables));
  {
    Tx tx = TRY(c.db.begin());
    // The sample every new workspace gets makes way for the backup's content.
    TRY_STATUS(c.db.exec("DELETE FROM workflows; DELETE FROM revisions; DELETE FROM workflow_numbers;"));
    Root root = TRY(openFolderRoot(c.folder));
    // Already absent is fine; anything else that keeps it there is not.
    if (auto gone = root.remove("inventory.json"); !gone && root.lstat("inventory.json"))
      return fail(gone.error());
    TRY_STATUS(restoreEntries(c.db, root, tar));

    Stmt missing = TRY(c.db.prepare(
        "SELECT EXISTS(SELECT 1 FROM (SELECT id AS flow, published AS v FROM workflows "
        "UNION ALL SELECT id, draft FROM workflows UNION ALL SELECT flow, published FROM "
        "workflow_trash UNION ALL SELECT flow, draft FROM workflow_trash) x WHERE x.v > 0 AND "
        "NOT EXISTS(SELECT 1 FROM revisions r WHERE r.flow=x.flow AND r.version=x.v)) "
        "OR EXISTS(SELECT 1 FROM workflows w JOIN workflow_trash t ON t.flow=w.id)"));
    const bool lacking = TRY(missing.step()) && missing.int64(0) != 0;
    missing = Stmt();
    TRY(c.db.run(
        "INSERT INTO workflow_numbers(flow) SELECT flow FROM revisions WHERE flow NOT IN "
        "(SELECT flow FROM workflow_numbers) GROUP BY flow ORDER BY MIN(rowid)"));
    TRY_STATUS(validateBackupRevisions(c.db));
    TRY_STATUS(validateBackupTimers(c.db));
    if (lacking) return fail(Error("备份缺少工作流版本"));
    TRY_STATUS(tx.commit());
  }
  TRY_STATUS(verifyBackupSecrets(c.db, key));
  if (key.empty()) return ok();

  // The key goes where this workspace keeps its own, under the new workspace's scope.
  TRY_STATUS(target.keySession.recordKind(keySession.vault().kind()));
  std::string text = hexKey(key);
  Wiped wipeText(text);
  *keyWritten = true;
  TRY_STATUS(target.keySession.vault().Write(c.vaultScope, kMasterKeyAccount, text));
  auto back = target.keySession.loadMasterKey(false, false);
  const bool same = back && *back == key;
  if (back) wipe(*back);
  if (!same) return fail(ErrVaultUnavailable);
  return ok();
}

Status Store::ImportWorkspace(const std::string& base, const age::Source& backup,
                              std::string_view password) {
  if (password.empty()) return fail(ErrInvalid.detail("请填写备份密码"));
  auto dec = age::Decryptor::open(backup, password);
  if (!dec) return fail(ErrInvalid.detail("密码错误或备份文件损坏"));
  age::Decryptor& plain = **dec;
  auto opened =
      TarReader::open([&plain](std::span<std::uint8_t> out) { return plain.read(out); });
  Result<Bytes> header = opened ? readBackupHeader(**opened) : fail(opened.error());
  if (!header) {
    const Error& e = header.error();
    if (e.is(age::ErrDecrypt)) return fail(payloadError(e));
    if (e.is(ErrInvalid)) return fail(e);
    return fail(ErrInvalid.detail("不是受支持的 Tarnwheel 工作区备份"));
  }
  Bytes key = std::move(*header);
  Wiped wipeKey(key);
  TarReader& tar = **opened;

  std::lock_guard lock(core.mu);
  if (core.closed || !core.workers.empty())
    return fail(ErrConflict.detail("请等当前运行结束后再切换工作区"));

  const std::string name = Token();
  const std::string workspaces = (fs::path(base) / "workspaces").string();
  const std::string folder = (fs::path(workspaces) / name).string();
  TRY_STATUS(platform::makeDirs(workspaces, 0700));
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(osError("mkdir", folder, errno));
  const int rootFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    const int err = errno;
    ::rmdir(folder.c_str());
    return fail(osError("open", folder, err));
  }
  Fd rootHandle(rootFd);

  // Until the switch, a failure leaves nothing behind: no folder, no vault item.
  bool switched = false;
  bool keyWritten = false;
  std::shared_ptr<Store> fresh;
  struct Cleanup {
    const std::string& folder;
    bool& switched;
    bool& keyWritten;
    std::shared_ptr<Store>& fresh;
    ~Cleanup() {
      if (switched) return;
      if (fresh) {
        fresh->Close();
        if (keyWritten) {
          if (auto* deleter = platform::deleterOf(fresh->keySession.vault()))
            (void)deleter->Delete(fresh->core.vaultScope, kMasterKeyAccount);
        }
      }
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{folder, switched, keyWritten, fresh};

  fresh = TRY(OpenWithVault(folder, core.vault));
  Status restored = restoreInto(*fresh, tar, key, &keyWritten);
  fresh->Close();
  if (!restored) return fail(wrap("恢复工作区失败：", payloadError(restored.error())));
  TRY_STATUS(syncTree(folder, rootFd));
  TRY_STATUS(syncPath(workspaces));
  TRY_STATUS(syncPath(base));

  TRY_STATUS(writePointer(base, name));
  switched = true;
  // This workspace starts nothing more and hands out no key; the program restarts on the new one.
  core.closed = true;
  keySession.close();
  core.bump();
  return ok();
}

}  // namespace tw::local
