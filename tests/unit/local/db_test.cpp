#include "local/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../support/temp_dir.h"

namespace tw::local {
namespace {

using tw::testing::TempDir;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Db::open(dir / "t.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, body BLOB);"));
  }
  std::int64_t count() {
    auto st = db.prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->int64(0);
  }
  TempDir dir;
  Db db;
};

TEST_F(DbTest, BindsAndReadsEveryType) {
  const std::string hostile = "x'); DROP TABLE t; --";
  const Bytes raw = {0, 1, 2, 255};
  ASSERT_EQ(db.run("INSERT INTO t (id, name, body) VALUES (?, ?, ?)", 7, hostile, raw).value(), 1);
  EXPECT_EQ(db.lastInsertRowid(), 7);
  ASSERT_TRUE(db.run("INSERT INTO t (id, name, body) VALUES (?, ?, ?)", std::int64_t{8}, nullptr,
                     blob(std::string_view())));
  ASSERT_TRUE(db.run("INSERT INTO t (id, name, body) VALUES (?, ?, ?)", 9,
                     std::optional<std::string>(), std::optional<std::string>("{\"a\":1}")));

  auto st = db.prepare("SELECT id, name, body, typeof(body) FROM t ORDER BY id");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->int64(0), 7);
  EXPECT_EQ(st->text(1), hostile);
  EXPECT_EQ(st->bytes(2), raw);
  ASSERT_TRUE(st->step().value());
  EXPECT_TRUE(st->isNull(1));
  EXPECT_FALSE(st->isNull(2));  // an empty blob is not NULL
  EXPECT_EQ(st->text(3), "blob");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->text(3), "text");  // JSON bodies go in as text
  EXPECT_EQ(st->text(2), "{\"a\":1}");
  EXPECT_FALSE(st->step().value());
  EXPECT_EQ(st->columnCount(), 4);
}

TEST_F(DbTest, ErrorsCarrySqliteMessagesAndKinds) {
  auto bad = db.exec("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos) << bad.error().message();

  ASSERT_TRUE(db.run("INSERT INTO t (name) VALUES (?)", "a"));
  auto dup = db.run("INSERT INTO t (name) VALUES (?)", "a");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(ErrDbConstraint));
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.name");

  auto outOfRange = db.prepare("SELECT ?", 1, 2);
  ASSERT_TRUE(outOfRange);  // reported when stepping
  auto stepped = outOfRange->step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().message(), "column index out of range");

  auto two = db.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_TRUE(db.prepare("SELECT 1; \n"));  // trailing separators are fine
}

TEST_F(DbTest, TransactionsCommitOrRollBack) {
  {
    Tx tx = db.begin().value();
    ASSERT_TRUE(db.run("INSERT INTO t (name) VALUES (?)", "kept"));
    ASSERT_TRUE(tx.commit());
    EXPECT_FALSE(tx.active());
    EXPECT_FALSE(tx.commit());  // already ended
  }
  {
    Tx tx = db.begin().value();
    ASSERT_TRUE(db.run("INSERT INTO t (name) VALUES (?)", "dropped by destructor"));
  }
  {
    Tx tx = db.begin().value();
    ASSERT_TRUE(db.run("INSERT INTO t (name) VALUES (?)", "dropped by rollback"));
    ASSERT_TRUE(tx.rollback());
  }
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(db.begin());  // no transaction was left open
}

TEST_F(DbTest, OtherThreadsWaitForTheConnection) {
  std::atomic<bool> otherDone{false};
  std::thread other;
  {
    Tx tx = db.begin().value();
    ASSERT_TRUE(db.run("INSERT INTO t (name) VALUES (?)", "first"));
    other = std::thread([&] {
      // Must not land inside the first thread's transaction.
      EXPECT_TRUE(db.run("INSERT INTO t (name) VALUES (?)", "second"));
      otherDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherDone.load());
    ASSERT_TRUE(tx.rollback());
  }
  other.join();
  EXPECT_TRUE(otherDone.load());
  auto st = db.prepare("SELECT name FROM t");
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->text(0), "second");
  EXPECT_FALSE(st->step().value());
}

TEST_F(DbTest, SecondConnectionIsBusyWithoutWaiting) {
  ASSERT_TRUE(db.exec("PRAGMA journal_mode=WAL"));
  auto other = Db::open(dir / "t.sqlite", Db::Options{.busyTimeoutMs = 0});
  ASSERT_TRUE(other);
  Tx tx = db.begin().value();
  auto start = std::chrono::steady_clock::now();
  auto busy = other->begin();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(ErrDbBusy));
  EXPECT_EQ(busy.error().message(), "database is locked");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(tx.commit());
  EXPECT_TRUE(other->begin());
}

// The connection keeps compiled statements; a kept one must behave like a fresh one.
TEST_F(DbTest, KeptStatementsStartClean) {
  ASSERT_TRUE(db.run("INSERT INTO t (name) VALUES ('a'), ('b')"));
  const char* const sql = "SELECT ?1, name FROM t ORDER BY id";
  {
    auto st = db.prepare(sql, "bound");
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->text(0), "bound");
    EXPECT_EQ(st->text(1), "a");
    // Released in the middle of its rows, and prepared again while it is held.
    auto again = db.prepare(sql);
    ASSERT_TRUE(again->step().value());
    EXPECT_EQ(again->text(1), "a");
  }
  {
    auto st = db.prepare(sql);  // no binding: NULL, never the last caller's value
    ASSERT_TRUE(st->step().value());
    EXPECT_TRUE(st->isNull(0));
    EXPECT_EQ(st->text(1), "a");  // from the first row again
  }
  // New rows and a changed table are seen.
  ASSERT_TRUE(db.run("DELETE FROM t WHERE name = 'a'"));
  ASSERT_TRUE(db.exec("ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'"));
  ASSERT_TRUE(db.exec("CREATE TABLE u (k TEXT); INSERT INTO u VALUES ('one')"));
  {
    auto st = db.prepare("SELECT * FROM u");
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->columnCount(), 1);
  }
  ASSERT_TRUE(db.exec("DROP TABLE u; CREATE TABLE u (k TEXT, v TEXT); INSERT INTO u VALUES ('2', 'two')"));
  {
    auto st = db.prepare("SELECT * FROM u");
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->columnCount(), 2);
    EXPECT_EQ(st->text(1), "two");
    auto rows = db.prepare(sql);
    ASSERT_TRUE(rows->step().value());
    EXPECT_EQ(rows->text(1), "b");
    EXPECT_FALSE(rows->step().value());
  }
  // More texts than the cache keeps, then a failed statement: each still runs as written.
  for (std::size_t i = 0; i < Db::kStatementCacheSize + 10; ++i) {
    auto st = db.prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->int64(0), static_cast<std::int64_t>(i));
  }
  EXPECT_FALSE(db.run("INSERT INTO t (id, name) VALUES (1000, 'b')"));  // UNIQUE
  EXPECT_EQ(db.run("INSERT INTO t (id, name) VALUES (1000, 'c')").value(), 1);
  ASSERT_TRUE(db.close());
}

TEST_F(DbTest, ClosedDatabaseRefusesWork) {
  ASSERT_TRUE(db.close());
  EXPECT_FALSE(db.isOpen());
  EXPECT_TRUE(db.close());  // again: nothing to do
  auto message = [](const auto& r) { return r ? std::string("succeeded") : r.error().message(); };
  EXPECT_EQ(message(db.exec("SELECT 1")), "sql: database is closed");
  EXPECT_EQ(message(db.prepare("SELECT 1")), "sql: database is closed");
  EXPECT_EQ(message(db.begin()), "sql: database is closed");
  auto bad = Db::open(dir / "missing-folder/x.sqlite");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unable to open database file");
}

}  // namespace
}  // namespace tw::local
