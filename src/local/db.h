#pragma once
// A small RAII layer over the SQLite C API.
//
// One Db is one connection. Like a connection pool of size one, callers take turns: a Stmt or a
// Tx holds the connection from its creation until it is destroyed, and other threads wait for it
// (the lock is recursive, so the holding thread may prepare more statements meanwhile). Keep
// statements short-lived, never hold them across calls, and destroy a Stmt or Tx on the thread
// that made it. A Stmt or Tx must not outlive its Db.
//
// Compiling SQL costs more than running most of our statements, so the connection keeps the
// compiled form of each SQL text it has prepared (up to kStatementCacheSize texts) and hands it
// out again, reset and with its bindings cleared, when the same text is prepared next. SQLite
// recompiles a kept statement by itself after a schema change.
//
// Values reach SQL only through bound parameters; exec() is for fixed SQL text.
//
// JSON bodies: bind them as text (bind(i, std::string_view)) even into BLOB columns. The column
// keeps the text as is, and the JSON functions read text everywhere, while newer SQLite releases
// read a BLOB argument as their binary JSON format.
//
// Errors carry SQLite's own message ("database is locked", "UNIQUE constraint failed: …");
// busy and constraint failures also carry the kinds below.
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tw::local {

// SQLITE_BUSY or SQLITE_LOCKED: another connection holds a conflicting lock.
extern const Error ErrDbBusy;
// SQLITE_CONSTRAINT: a primary key, UNIQUE, CHECK or NOT NULL rule refused the change.
extern const Error ErrDbConstraint;

using Bytes = std::vector<std::uint8_t>;

// A borrowed byte range to bind as a BLOB: bind(i, blob(sealed)).
struct BlobRef {
  const void* data;
  std::size_t size;
};
inline BlobRef blob(std::string_view bytes) {
  return {bytes.data(), bytes.size()};
}
inline BlobRef blob(const Bytes& bytes) {
  return {bytes.data(), bytes.size()};
}

class Stmt;
class Tx;

class Db {
 public:
  static constexpr std::size_t kStatementCacheSize = 128;

  struct Options {
    // How long a statement waits for another connection's lock before failing with ErrDbBusy.
    int busyTimeoutMs = 5000;
  };

  // Opens (creating if needed) the database file at `path`.
  static Result<Db> open(const std::string& path, Options options);
  static Result<Db> open(const std::string& path) { return open(path, Options{}); }

  Db();
  ~Db();  // closes
  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool isOpen() const;
  // Closes the connection; an open transaction is rolled back. Later calls fail with
  // "sql: database is closed". Closing a closed Db does nothing.
  Status close();

  // Runs a batch of fixed SQL statements separated by semicolons, stopping at the first error.
  Status exec(std::string_view sql);

  // Prepares exactly one statement and binds `args` to its parameters 1, 2, …
  template <class... A>
  Result<Stmt> prepare(std::string_view sql, const A&... args);

  // Prepares, binds and steps one statement to its end; returns the number of rows changed.
  template <class... A>
  Result<std::int64_t> run(std::string_view sql, const A&... args);

  // BEGIN IMMEDIATE: takes the write lock now, so a transaction never fails half-way on it.
  Result<Tx> begin();

  // Of the last INSERT / change on this connection; call while holding a Stmt or Tx.
  std::int64_t lastInsertRowid() const;
  std::int64_t changes() const;

 private:
  friend class Stmt;
  friend class Tx;
  struct Impl;
  Result<Stmt> prepareOne(std::string_view sql);
  std::unique_ptr<Impl> impl_;
};

class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters count from 1. A failed bind is remembered and reported by the next step().
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, BlobRef bytes);
  Stmt& bind(int index, const Bytes& bytes) { return bind(index, blob(bytes)); }
  Stmt& bind(int index, std::int64_t value);
  template <std::integral I>
  Stmt& bind(int index, I value);
  Stmt& bind(int index, std::nullptr_t);
  template <class T>
  Stmt& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  template <class... A>
  Stmt& bindAll(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // true: a row is ready for the column functions; false: the statement has finished.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status done();
  // Makes the statement ready to run again; bindings are kept until rebound.
  void reset();

  int columnCount() const;
  bool isNull(int col) const;
  std::int64_t int64(int col) const;
  std::string text(int col) const;  // NULL gives ""
  Bytes bytes(int col) const;       // NULL gives empty

 private:
  friend class Db;
  Stmt(Db::Impl* db, sqlite3_stmt* stmt, std::string cacheKey);
  void release();
  Db::Impl* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string cacheKey_;  // the SQL text it goes back to the cache under; empty: not kept
  std::optional<Error> bindError_;
};

// A transaction from begin() until commit(), rollback() or destruction (which rolls back).
class Tx {
 public:
  Tx() = default;
  ~Tx();
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Status commit();
  Status rollback();
  bool active() const { return db_ != nullptr; }

 private:
  friend class Db;
  explicit Tx(Db::Impl* db) : db_(db) {}
  Status finish(const char* sql);
  Db::Impl* db_ = nullptr;
};

// ---- templates ----

template <std::integral I>
Stmt& Stmt::bind(int index, I value) {
  if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
    if (value > static_cast<I>(INT64_MAX)) {
      if (!bindError_) bindError_ = Error("sqlite: unsigned value out of range");
      return *this;
    }
  }
  return bind(index, static_cast<std::int64_t>(value));
}

template <class... A>
Result<Stmt> Db::prepare(std::string_view sql, const A&... args) {
  auto st = prepareOne(sql);
  if (st) st->bindAll(args...);
  return st;
}

template <class... A>
Result<std::int64_t> Db::run(std::string_view sql, const A&... args) {
  Stmt st = TRY(prepare(sql, args...));
  TRY_STATUS(st.done());
  return changes();
}

}  // namespace tw::local
