#include "local/db.h"

#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace tw::local {

const Error ErrDbBusy = Error::kind("database is locked");
const Error ErrDbConstraint = Error::kind("constraint failed");

namespace {

const char* const kClosedMessage = "sql: database is closed";

// SQLite's message for `rc`, with the kind callers may test for.
Error sqliteError(int rc, const char* message) {
  std::string text = message && *message ? message : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrDbBusy.rewrap(std::move(text));
    case SQLITE_CONSTRAINT:
      return ErrDbConstraint.rewrap(std::move(text));
    default:
      return Error(std::move(text));
  }
}

Error handleError(sqlite3* h, int rc) {
  return sqliteError(rc, h ? sqlite3_errmsg(h) : nullptr);
}

}  // namespace

namespace {
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace

struct Db::Impl {
  std::recursive_mutex mu;
  sqlite3* handle = nullptr;
  // Compiled statements not in use, by SQL text; under mu.
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> idle;

  // A compiled statement for `sql`: a kept one, or a fresh one. Holds mu.
  int take(std::string_view sql, sqlite3_stmt** stmt, const char** tail) {
    if (auto it = idle.find(sql); it != idle.end()) {
      *stmt = it->second;
      *tail = nullptr;
      idle.erase(it);
      return SQLITE_OK;
    }
    return sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), stmt, tail);
  }
  // Keeps a statement for the next prepare of the same text, or finalizes it. Holds mu.
  void giveBack(std::string key, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);  // no caller's value outlives its statement
    if (!handle || key.empty() || idle.size() >= kStatementCacheSize || idle.contains(key)) {
      sqlite3_finalize(stmt);
      return;
    }
    idle.emplace(std::move(key), stmt);
  }
  void finalizeIdle() {
    for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
    idle.clear();
  }
  // Runs one fixed statement without rows (BEGIN, COMMIT, ROLLBACK) from the cache. Holds mu.
  int runFixed(const char* sql, std::string* message) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = take(sql, &stmt, &tail);
    if (rc != SQLITE_OK) {
      *message = sqlite3_errmsg(handle);
      return rc;
    }
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
      rc = SQLITE_OK;
    } else {
      *message = sqlite3_errmsg(handle);
    }
    giveBack(sql, stmt);
    return rc;
  }
};

// ---- Db ----

Db::Db() = default;
Db::~Db() {
  (void)close();
}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    (void)close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Result<Db> Db::open(const std::string& path, Options options) {
  // Nothing reads SQLite's memory statistics, and keeping them takes a global mutex on every
  // allocation. Only possible before SQLite initialises; a later call is refused harmlessly.
  static const int noMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)noMemoryStatistics;
  sqlite3* h = nullptr;
  // Our own lock (Impl::mu) already gives each connection to one thread at a time, so SQLite's
  // per-call connection mutex is pure overhead.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = handleError(h, rc);
    sqlite3_close_v2(h);
    return fail(std::move(e));
  }
  sqlite3_busy_timeout(h, options.busyTimeoutMs);
  Db db;
  db.impl_ = std::make_unique<Impl>();
  db.impl_->handle = h;
  return db;
}

bool Db::isOpen() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mu);
  return impl_->handle != nullptr;
}

Status Db::close() {
  if (!impl_) return ok();
  std::lock_guard lock(impl_->mu);
  if (!impl_->handle) return ok();
  // close_v2 lets statements still held by this thread finish later; the connection goes away
  // with the last of them.
  impl_->finalizeIdle();
  int rc = sqlite3_close_v2(impl_->handle);
  impl_->handle = nullptr;
  if (rc != SQLITE_OK) return fail(sqliteError(rc, nullptr));
  return ok();
}

Status Db::exec(std::string_view sql) {
  if (!impl_) return fail(kClosedMessage);
  std::lock_guard lock(impl_->mu);
  if (!impl_->handle) return fail(kClosedMessage);
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(impl_->handle, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(rc, message);
    sqlite3_free(message);
    return fail(std::move(e));
  }
  return ok();
}

Result<Stmt> Db::prepareOne(std::string_view sql) {
  if (!impl_) return fail(kClosedMessage);
  std::unique_lock lock(impl_->mu);
  if (!impl_->handle) return fail(kClosedMessage);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = impl_->take(sql, &stmt, &tail);
  if (rc != SQLITE_OK) return fail(handleError(impl_->handle, rc));
  if (!stmt) return fail("sqlite: empty statement");
  // A kept statement (tail null) passed this check when it was first compiled.
  for (const char* end = sql.data() + sql.size(); tail && tail < end; ++tail) {
    if (*tail != ';' && *tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r') {
      sqlite3_finalize(stmt);
      return fail("sqlite: prepare takes one statement; use exec for a batch");
    }
  }
  // The statement keeps the connection until it is destroyed.
  lock.release();
  return Stmt(impl_.get(), stmt, std::string(sql));
}

Result<Tx> Db::begin() {
  if (!impl_) return fail(kClosedMessage);
  std::unique_lock lock(impl_->mu);
  if (!impl_->handle) return fail(kClosedMessage);
  std::string message;
  if (int rc = impl_->runFixed("BEGIN IMMEDIATE", &message); rc != SQLITE_OK) {
    return fail(sqliteError(rc, message.c_str()));
  }
  lock.release();  // held by the Tx until it ends
  return Tx(impl_.get());
}

std::int64_t Db::lastInsertRowid() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->mu);
  return impl_->handle ? sqlite3_last_insert_rowid(impl_->handle) : 0;
}

std::int64_t Db::changes() const {
  if (!impl_) return 0;
  std::lock_guard lock(impl_->mu);
  return impl_->handle ? sqlite3_changes64(impl_->handle) : 0;
}

// ---- Stmt ----

Stmt::Stmt(Db::Impl* db, sqlite3_stmt* stmt, std::string cacheKey)
    : db_(db), stmt_(stmt), cacheKey_(std::move(cacheKey)) {}

Stmt::~Stmt() {
  release();
}

Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cacheKey_(std::move(other.cacheKey_)),
      bindError_(std::move(other.bindError_)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cacheKey_ = std::move(other.cacheKey_);
    bindError_ = std::move(other.bindError_);
  }
  return *this;
}

void Stmt::release() {
  if (!db_) return;
  db_->giveBack(std::move(cacheKey_), stmt_);
  cacheKey_.clear();
  stmt_ = nullptr;
  std::exchange(db_, nullptr)->mu.unlock();
}

namespace {
void noteBind(std::optional<Error>& slot, sqlite3_stmt* stmt, int rc) {
  if (rc != SQLITE_OK && !slot) slot = handleError(sqlite3_db_handle(stmt), rc);
}
}  // namespace

Stmt& Stmt::bind(int index, std::string_view text) {
  if (stmt_)
    noteBind(
        bindError_, stmt_,
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind(int index, BlobRef bytes) {
  // A zero-length blob stays a blob, not NULL.
  static const char empty = 0;
  const void* data = bytes.size ? bytes.data : &empty;
  if (stmt_)
    noteBind(bindError_, stmt_,
             sqlite3_bind_blob64(stmt_, index, data, bytes.size, SQLITE_TRANSIENT));
  return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  if (stmt_) noteBind(bindError_, stmt_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
  if (stmt_) noteBind(bindError_, stmt_, sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Stmt::step() {
  if (!stmt_) return fail("sqlite: statement is empty");
  if (bindError_) return fail(*bindError_);
  if (!db_->handle) return fail(kClosedMessage);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(handleError(db_->handle, rc));
}

Status Stmt::done() {
  while (TRY(step())) {
  }
  return ok();
}

void Stmt::reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

int Stmt::columnCount() const {
  return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

bool Stmt::isNull(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::int64_t Stmt::int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string();
}

Bytes Stmt::bytes(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p) return {};
  const auto* b = static_cast<const std::uint8_t*>(p);
  return Bytes(b, b + n);
}

// ---- Tx ----

Tx::~Tx() {
  (void)rollback();
}

Tx::Tx(Tx&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    (void)rollback();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Status Tx::finish(const char* sql) {
  Db::Impl* db = std::exchange(db_, nullptr);
  Status result = ok();
  if (!db->handle) {
    result = fail(kClosedMessage);
  } else if (sqlite3_get_autocommit(db->handle)) {
    // SQLite itself already rolled the transaction back (after a disk-full or I/O error).
    if (std::string_view(sql) == "COMMIT") result = fail("sqlite: transaction was rolled back");
  } else {
    std::string message;
    int rc = db->runFixed(sql, &message);
    if (rc != SQLITE_OK) result = fail(sqliteError(rc, message.c_str()));
    // A failed COMMIT can leave the transaction open; never hand the connection on inside it.
    if (!sqlite3_get_autocommit(db->handle)) db->runFixed("ROLLBACK", &message);
  }
  db->mu.unlock();
  return result;
}

Status Tx::commit() {
  if (!db_) return fail("sqlite: transaction has already ended");
  return finish("COMMIT");
}

Status Tx::rollback() {
  if (!db_) return ok();
  return finish("ROLLBACK");
}

}  // namespace tw::local
