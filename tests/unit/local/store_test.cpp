#include "local/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../support/temp_dir.h"
#include "store_peer.h"

namespace tw::local {
namespace {

namespace fs = std::filesystem;
using tw::testing::TempDir;
using Peer = StoreTestPeer;

const std::string kLockMessage = "工作目录已被其他实例使用或无法锁定: ";

std::shared_ptr<platform::CredentialVault> memoryVault() {
  return std::make_shared<platform::MemoryVault>();
}

Result<std::shared_ptr<Store>> open(const std::string& folder) {
  return OpenWithVault(folder, memoryVault());
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Rows of a one-column query, as text.
std::vector<std::string> column(Db& db, std::string_view sql) {
  std::vector<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error().message();
  while (st && st->step().value_or(false)) out.push_back(st->text(0));
  return out;
}

TEST(Workspace, FreshBaseFolderBecomesTheWorkspace) {
  TempDir tmp;
  const std::string base = tmp / "data/nested";  // need not exist yet
  auto folder = ActiveWorkspace(base);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, base);

  auto store = open(*folder + "/");
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ((*store)->Folder, base + "/files");
  EXPECT_EQ((*store)->Generation(), 0u);
  for (const char* name : {"files", "owner.sqlite", "tarnwheel.sqlite"}) {
    EXPECT_TRUE(fs::exists(base + "/" + name)) << name;
  }
  struct stat st;
  ASSERT_EQ(::stat((base + "/files").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // created parents get the same permission

  Db& db = Peer::db(**store);
  EXPECT_EQ(column(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(column(db, "PRAGMA synchronous"), std::vector<std::string>{"2"});  // FULL
}

TEST(Workspace, SchemaIsCreatedInOrderAndTriggersForgetTokens) {
  TempDir tmp;
  auto store = open(tmp.path()).value();
  Db& db = Peer::db(*store);
  EXPECT_EQ(
      column(db, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
      (std::vector<std::string>{"workflow_trash",
                                "deleted_workflows",
                                "revisions",
                                "workflows",
                                "workflow_names",
                                "workflow_numbers",
                                "manual_defaults",
                                "runs",
                                "workflow_timers",
                                "schedule_runs",
                                "flow_runs",
                                "flow_run_status",
                                "flow_run_version",
                                "agent_runs",
                                "step_outputs",
                                "artifacts",
                                "tokens",
                                "token_clients",
                                "agent_visits",
                                "forget_agent_visit",
                                "forget_token_client",
                                "webhook_keys",
                                "webhook_secrets",
                                "webhook_pauses",
                                "webhook_deliveries",
                                "flow_run_needs_attention",
                                "unreadable_runs",
                                // the credential stage of the opening
                                "credential_slots",
                                "credential_models",
                                "workspace_identity",
                                "workspace_vault",
                                "credential_secrets",
                                "credential_legacy"}));

  const Bytes a = {1}, b = {2};
  for (const Bytes& d : {a, b}) {
    ASSERT_TRUE(db.run("INSERT INTO tokens (digest) VALUES (?)", d));
    ASSERT_TRUE(
        db.run("INSERT INTO token_clients (digest, client) VALUES (?, ?)", d, d == a ? "x" : "y"));
    ASSERT_TRUE(db.run("INSERT INTO agent_visits (client, digest, seen_at) VALUES (?, ?, 1)",
                       d == a ? "x" : "y", d));
  }
  ASSERT_TRUE(db.run("DELETE FROM tokens WHERE digest = ?", a));
  EXPECT_EQ(column(db, "SELECT client FROM token_clients"), std::vector<std::string>{"y"});
  EXPECT_EQ(column(db, "SELECT client FROM agent_visits"), std::vector<std::string>{"y"});
  EXPECT_FALSE(db.run("INSERT INTO workflow_numbers (number, flow) VALUES (0, 'z')"));  // CHECK
}

TEST(Workspace, ReopenReplacesTheAttentionIndexOfEarlierBuilds) {
  TempDir tmp;
  {
    auto store = open(tmp.path()).value();
    ASSERT_TRUE(Peer::db(*store).run(
        "CREATE INDEX flow_run_attention ON runs(flow, COALESCE(json_extract(body, '$.ignored'), "
        "0)) WHERE json_extract(body, '$.status') IN ('failed', 'interrupted', "
        "'waiting_credentials')"));
    store->Close();
  }
  auto store = open(tmp.path());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(column(Peer::db(**store),
                   "SELECT name FROM sqlite_master WHERE name LIKE 'flow_run_%attention'"),
            std::vector<std::string>{"flow_run_needs_attention"});
}

TEST(Workspace, ReopenKeepsDataAndBackfillsShortNumbersInRevisionOrder) {
  TempDir tmp;
  {
    auto store = open(tmp.path()).value();
    Db& db = Peer::db(*store);
    // Revisions from a build without short numbers; "x" already has one. The seeded sample
    // goes first so that only these rows count.
    ASSERT_TRUE(db.run("DELETE FROM revisions"));
    for (auto [flow, version] : std::vector<std::pair<std::string, int>>{
             {"b", 1}, {"a", 1}, {"x", 1}, {"b", 2}, {"c", 1}, {"a", 2}}) {
      ASSERT_TRUE(
          db.run("INSERT INTO revisions (flow, version, body) VALUES (?, ?, '{}')", flow, version));
    }
    ASSERT_TRUE(db.run("DELETE FROM workflow_numbers"));
    ASSERT_TRUE(db.run("INSERT INTO workflow_numbers (number, flow) VALUES (5, 'x')"));
    Peer::bump(*store);
    EXPECT_EQ(store->Generation(), 1u);
    store->Close();
  }
  const std::vector<std::string> expected = {"5 x", "6 b", "7 a", "8 c"};
  for (int round = 0; round < 2; ++round) {  // the second open changes nothing
    auto store = open(tmp.path());
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->Generation(), 0u);
    EXPECT_EQ(column(Peer::db(**store),
                     "SELECT number || ' ' || flow FROM workflow_numbers ORDER BY number"),
              expected);
  }
}

TEST(Workspace, PointerFile) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string name;
    std::string content;
    bool createWorkspace;
    std::string wantError;  // "" for success; a prefix otherwise
  };
  const std::vector<Case> cases = {
      {"trailing line end", hex64 + "\n", false, "工作区位置记录无效"},
      {"too short", hex64.substr(1), false, "工作区位置记录无效"},
      {"not hex", std::string(63, 'a') + "g", false, "工作区位置记录无效"},
      {"empty", "", false, "工作区位置记录无效"},
      {"missing workspace", hex64, false, "stat "},
      {"valid, upper case", std::string(64, 'F'), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    writeFile(tmp / "active-workspace", c.content);
    const std::string target = tmp / ("workspaces/" + c.content);
    if (c.createWorkspace) {
      fs::create_directories(target);
      writeFile(target + "/tarnwheel.sqlite", "");
    }
    auto folder = ActiveWorkspace(tmp.path());
    if (c.wantError.empty()) {
      ASSERT_TRUE(folder) << folder.error().message();
      EXPECT_EQ(*folder, target);
      continue;
    }
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message().rfind(c.wantError, 0), 0u) << folder.error().message();
    if (c.wantError == "stat ") {
      EXPECT_NE(folder.error().message().find("tarnwheel.sqlite: No such file"), std::string::npos);
    }
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"active-workspace"});  // nothing made
  }
}

TEST(Workspace, OpenWithoutVaultCreatesNothing) {
  TempDir tmp;
  auto store = OpenWithVault(tmp / "ws", nullptr);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "需要凭证存储");
  EXPECT_FALSE(fs::exists(tmp / "ws"));
}

TEST(Workspace, SecondOpenInProcessFailsAtOnceUntilClosed) {
  TempDir tmp;
  auto first = open(tmp.path()).value();
  auto start = std::chrono::steady_clock::now();
  auto second = open(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(second.error().message(), kLockMessage + "database is locked");
  EXPECT_TRUE(second.error().is(ErrDbBusy));
  first->Close();
  first->Close();  // idempotent
  auto third = open(tmp.path());
  ASSERT_TRUE(third) << third.error().message();
}

// The open result of another process, as its message ("" on success).
struct Child {
  pid_t pid = -1;
  int out = -1;  // child's report
  int go = -1;   // tells the child to proceed
};

// Forks before this process touches the workspace, so the child's SQLite state is its own.
Child forkOpener(const std::string& folder, bool holdUntilKilled) {
  int report[2], go[2];
  if (::pipe(report) != 0 || ::pipe(go) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(go[1]);
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(3);
    auto store = OpenWithVault(folder, std::make_shared<platform::MemoryVault>());
    std::string message = store ? "opened" : store.error().message();
    if (::write(report[1], message.data(), message.size()) < 0) ::_exit(4);
    ::close(report[1]);
    if (holdUntilKilled) ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(go[0]);
  return {pid, report[0], go[1]};
}

std::string release(Child& c) {
  EXPECT_EQ(::write(c.go, "g", 1), 1);
  std::string message;
  char buf[256];
  ssize_t n;
  // The child closes its end after writing; a holding child stays alive, so read what it sent.
  while ((n = ::read(c.out, buf, sizeof buf)) > 0) {
    message.append(buf, static_cast<std::size_t>(n));
    if (message == "opened" || message.find(": ") != std::string::npos) break;
  }
  return message;
}

TEST(Workspace, AnotherProcessIsLockedOutUntilClose) {
  TempDir tmp;
  Child before = forkOpener(tmp.path(), false);
  ASSERT_GT(before.pid, 0);
  auto store = open(tmp.path()).value();
  EXPECT_EQ(release(before), kLockMessage + "database is locked");
  int status = 0;
  ::waitpid(before.pid, &status, 0);

  store->Close();
  Child after = forkOpener(tmp.path(), false);
  ASSERT_GT(after.pid, 0);
  EXPECT_EQ(release(after), "opened");
  ::waitpid(after.pid, &status, 0);
}

TEST(Workspace, ProcessThatDiesReleasesTheLock) {
  TempDir tmp;
  Child holder = forkOpener(tmp.path(), true);
  ASSERT_GT(holder.pid, 0);
  ASSERT_EQ(release(holder), "opened");

  auto start = std::chrono::steady_clock::now();
  auto refused = open(tmp.path());
  ASSERT_FALSE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(refused.error().message(), kLockMessage + "database is locked");

  ::kill(holder.pid, SIGKILL);
  int status = 0;
  ::waitpid(holder.pid, &status, 0);
  auto reopened = open(tmp.path());
  EXPECT_TRUE(reopened) << reopened.error().message();
}

TEST(Workspace, FailedOpenClosesEverything) {
  TempDir tmp;
  writeFile(tmp / "tarnwheel.sqlite", std::string(4096, 'x'));  // not a database
  auto broken = open(tmp.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "file is not a database");

  fs::remove(tmp / "tarnwheel.sqlite");
  auto fixed = open(tmp.path());  // no stale lock was left behind
  ASSERT_TRUE(fixed) << fixed.error().message();
}

TEST(Workspace, UnlockableFolderGivesTheLockMessage) {
  TempDir tmp;
  // A folder where the lock database belongs: no database opens there, not even for root.
  fs::create_directories(tmp / "ws/files");
  fs::create_directories(tmp / "ws/owner.sqlite");
  auto store = open(tmp / "ws");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), kLockMessage + "unable to open database file");
}

TEST(Workspace, CloseCancelsAndAwaitsWorkersThenWipesTheKey) {
  TempDir tmp;
  auto store = open(tmp.path()).value();
  // Unlocked the real way: a filled credential whose secret was opened.
  ASSERT_TRUE(store->EnsureCredential(
      {"k", "K", "https://api.example.com", "Authorization", "bearer", "", ""}));
  ASSERT_TRUE(store->SetCredential("k", "sk-1"));
  ASSERT_EQ(store->CredentialValue("k").value().secret, "sk-1");
  ASSERT_TRUE(store->WorkspaceUnlocked());

  std::atomic<bool> cancelled{false}, ended{false};
  std::thread worker;
  {
    std::lock_guard lock(Peer::mu(*store));
    Peer::workers(*store)["run1"] = RunWorker{[&] { cancelled = true; }};
    Peer::wg(*store).add();
    worker = std::thread([&, s = store.get()] {
      while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      // Winding down still reaches the database, and takes mu without deadlocking Close.
      EXPECT_TRUE(Peer::db(*s).run("INSERT INTO schedule_runs (flow, last_day) VALUES ('f', 'd')"));
      {
        std::lock_guard lock(Peer::mu(*s));
        Peer::workers(*s).erase("run1");
      }
      ended = true;
      Peer::wg(*s).done();
    });
  }
  store->Close();
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(Peer::closed(*store));
  EXPECT_FALSE(store->WorkspaceUnlocked());
  // Closed for good: no key is handed out again, without asking the vault.
  auto key = Peer::keys(*store).loadMasterKey(true, true);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), ErrVaultUnavailable);
  EXPECT_FALSE(Peer::db(*store).isOpen());
  worker.join();
}

TEST(Workspace, HooksFailClearlyUntilWired) {
  TempDir tmp;
  auto store = open(tmp.path()).value();
  auto ctx = Context::background();
  auto mail = Peer::sendMail(*store)(ctx, "a@b.c", "s", "b");
  ASSERT_FALSE(mail);
  EXPECT_TRUE(mail.error().is(ErrMailUnavailable));
  auto fetched = Peer::fetchCredentialJSON(*store)(ctx, "https://x/", "https://x", "H", "raw", "s");
  ASSERT_FALSE(fetched);
  EXPECT_FALSE(fetched.error().message().empty());
}

}  // namespace
}  // namespace tw::local
