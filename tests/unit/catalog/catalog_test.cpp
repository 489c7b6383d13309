#include "local/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../support/temp_dir.h"
#include "../local/store_peer.h"
#include "engine/code/code.h"
#include "local/store.h"

namespace tw::local {
namespace {

namespace fs = std::filesystem;
using tw::testing::TempDir;
using Peer = StoreTestPeer;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A store on a fresh workspace; `seeded` false removes the sample so tests start empty.
struct Fixture {
  TempDir tmp;
  std::shared_ptr<Store> store;
  explicit Fixture(bool seeded = false) { reopen(seeded); }
  void reopen(bool keepSample = true) {
    if (store) store->Close();
    store.reset();
    auto opened = OpenWithVault(tmp.path(), std::make_shared<platform::MemoryVault>());
    EXPECT_TRUE(opened) << opened.error().message();
    store = *opened;
    if (!keepSample) {
      exec("DELETE FROM workflows; DELETE FROM revisions; DELETE FROM workflow_numbers");
    }
  }
  Db& db() { return Peer::db(*store); }
  void exec(const std::string& sql) { ASSERT_TRUE(db().exec(sql)) << sql; }
  std::int64_t count(const std::string& sql) {
    auto st = db().prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->step().value_or(false)) << sql;
    return st->int64(0);
  }
  std::string text(const std::string& sql) {
    auto st = db().prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->step().value_or(false)) << sql;
    return st->text(0);
  }
  // Adds a run row with the given status and version; returns its ID.
  std::string addRun(const std::string& flow, const std::string& status, std::int64_t version,
                     bool ignored = false) {
    std::string id = "run" + std::to_string(++runs);
    std::string body = std::string("{") + (ignored ? "\"ignored\":true," : "") + "\"id\":\"" + id +
                       "\",\"workflowId\":\"" + flow + "\",\"version\":" + std::to_string(version) +
                       ",\"status\":\"" + status + "\"}";
    EXPECT_TRUE(db().run("INSERT INTO runs (id, flow, body) VALUES (?, ?, ?)", id, flow, body));
    return id;
  }
  int runs = 0;
};

engine::Workflow definition(const std::string& id, const std::string& name = "名称") {
  engine::Workflow w;
  w.id = id;
  w.name = name;
  w.trigger = "manual";
  engine::Node end;
  end.id = "done";
  end.name = "完成";
  end.kind = "end";
  w.nodes = {end};
  return w;
}

engine::Workflow decoded(const std::string& text) {
  auto w = engine::decodeWorkflow(text);
  EXPECT_TRUE(w) << w.error().message();
  return *w;
}

std::vector<std::string> tagsOf(const engine::Workflow& w) {
  return w.tags ? *w.tags : std::vector<std::string>{};
}

std::string message(const auto& result) {
  return result ? std::string("(ok)") : result.error().message();
}

std::vector<std::string> runIds(const Card& c) {
  std::vector<std::string> ids;
  for (const auto& r : c.runs) ids.push_back(r.value()->as_object().at("id").as_string().c_str());
  return ids;
}

TEST(Catalog, FreshWorkspaceHoldsTheSampleDraft) {
  Fixture f(true);
  EXPECT_EQ(f.store->Generation(), 0u);
  const std::string inventory = f.store->Folder + "/inventory.json";
  EXPECT_EQ(readFile(inventory),
            "[\n  {\"name\":\"手冲滤纸\",\"stock\":3},\n  {\"name\":\"玻璃杯\",\"stock\":12},\n"
            "  {\"name\":\"咖啡豆\",\"stock\":2}\n]\n");
  struct stat st;
  ASSERT_EQ(::stat(inventory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto cards = f.store->List();
  ASSERT_TRUE(cards) << cards.error().message();
  ASSERT_EQ(cards->size(), 1u);
  const Card& c = cards->front();
  EXPECT_FALSE(c.published);
  ASSERT_TRUE(c.draft);
  EXPECT_EQ(c.revision->shortId, "#1");
  EXPECT_EQ(c.revision->version, 1);
  EXPECT_EQ(c.revision->workflow.name, "库存补货清单");
  EXPECT_EQ(c.revision->capabilities,
            (std::vector<std::string>{"read:inventory.json", "write:restock.json"}));
  std::vector<std::string> path;
  for (const auto& n : c.revision->workflow.nodes) path.push_back(n.id + ":" + n.kind);
  EXPECT_EQ(path, (std::vector<std::string>{"read:read_json", "filter:code", "check:branch",
                                            "write:write_json", "clear:write_json", "done:end"}));
  EXPECT_NE(c.revision->workflow.nodes[1].code.find("function run(items: Item[])"),
            std::string::npos);
}

#if !defined(__SANITIZE_ADDRESS__)  // the JavaScript engine stays out of sanitized runs
TEST(Catalog, SampleFilterKeepsTheItemsRunningLow) {
  const std::string code = sampleWorkflow().nodes[1].code;
  auto out = engine::runFunction(code, kSampleInventory);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(
      *out,
      R"({"match":true,"items":[{"name":"手冲滤纸","stock":3},{"name":"咖啡豆","stock":2}]})");
  out = engine::runFunction(code, R"([{"name":"玻璃杯","stock":12}])");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({"match":false,"items":[]})");
}
#endif

TEST(Catalog, SeedingOnlyAnEmptyWorkspaceAndKeepingAnEditedFile) {
  {
    TempDir tmp;  // an edited inventory.json is kept; the workflow is still seeded
    fs::create_directories(tmp / "files");
    std::ofstream(tmp / "files/inventory.json") << "[]";
    auto store = OpenWithVault(tmp.path(), std::make_shared<platform::MemoryVault>()).value();
    EXPECT_EQ(readFile(tmp / "files/inventory.json"), "[]");
    EXPECT_EQ(store->List().value().size(), 1u);
  }
  for (bool purge : {false, true}) {  // a workspace whose user trashed or purged all is not seeded
    Fixture f(true);
    ASSERT_TRUE(f.store->DeleteWorkflow("inventory", 0, 1));
    if (purge) {
      ASSERT_TRUE(f.store->FinishTrash("inventory", f.store->Trash().value()[0].trashedAt, true));
    }
    fs::remove(f.store->Folder + "/inventory.json");
    f.reopen();
    EXPECT_TRUE(f.store->List().value().empty());
    EXPECT_FALSE(fs::exists(f.store->Folder + "/inventory.json"));
  }
}

TEST(Catalog, DefinitionCheckMessages) {
  auto noSteps = definition("a");
  noSteps.nodes.clear();
  auto badTrigger = definition("a");
  badTrigger.trigger = "schedule";
  struct Case {
    engine::Workflow w;
    std::string want;
  };
  const std::vector<Case> cases = {
      {definition("-a"), "工作流定义无效: 请提供有效的工作流 ID 和名称"},
      {definition(std::string(97, 'a')), "工作流定义无效: 请提供有效的工作流 ID 和名称"},
      {definition("a", " \t"), "工作流定义无效: 请提供有效的工作流 ID 和名称"},
      {badTrigger, "工作流定义无效: 请选择 manual 或 webhook 触发"},
      {noSteps, "工作流定义无效: 工作流至少需要一个步骤"},
      {definition(std::string(96, 'a')), "(ok)"},
  };
  for (const auto& c : cases) {
    auto got = ValidateDraftDefinition(c.w);
    EXPECT_EQ(message(got), c.want);
    if (!got) {
      EXPECT_TRUE(got.error().is(ErrInvalid));
    }
  }
}

TEST(Catalog, DraftVersionsTagsAndCounter) {
  Fixture f;
  auto w = definition("w");
  w.tags = std::vector<std::string>{"  Daily \t Report ", "daily report", "", " ", "x", "X"};
  EXPECT_EQ(f.store->Draft(w).value(), 1);
  EXPECT_EQ(f.store->Generation(), 1u);
  // Stored after clean-up: the first spelling wins, with single inner spaces.
  EXPECT_EQ(f.text("SELECT body FROM revisions WHERE flow = 'w' AND version = 1"),
            R"({"tags":["Daily Report","x"],"id":"w","name":"名称","description":"",)"
            R"("nodes":[{"id":"done","name":"完成","kind":"end"}],"trigger":"manual"})");

  // No tags key: the previous revision's tags; an empty list: none, and none inherited later.
  const std::string noKey = R"({"id":"w","name":"n","trigger":"manual",
      "nodes":[{"id":"done","name":"d","kind":"end"}]})";
  const std::string emptyTags = R"({"id":"w","name":"n","trigger":"manual","tags":[],
      "nodes":[{"id":"done","name":"d","kind":"end"}]})";
  const std::vector<std::string> kept = {"Daily Report", "x"};
  struct Step {
    std::string json;
    std::vector<std::string> want;
  };
  const std::vector<Step> steps = {{noKey, kept}, {emptyTags, {}}, {noKey, {}}};
  std::int64_t version = 1;
  for (const auto& step : steps) {
    EXPECT_EQ(f.store->Draft(decoded(step.json)).value(), ++version);
    EXPECT_EQ(tagsOf(f.store->Revision("w", version).value().workflow), step.want) << version;
  }
  EXPECT_EQ(f.count("SELECT draft FROM workflows WHERE id = 'w'"), 4);
  EXPECT_EQ(f.count("SELECT published FROM workflows WHERE id = 'w'"), 0);

  // A refused draft still advances the counter, and changes nothing.
  const auto before = f.store->Generation();
  auto bad = definition("w");
  bad.trigger = "";
  EXPECT_FALSE(f.store->Draft(bad));
  EXPECT_EQ(f.store->Generation(), before + 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM revisions WHERE flow = 'w'"), 4);
}

TEST(Catalog, StepNamingACredentialIsRefusedWhileNoneIsDeclared) {
  Fixture f;
  auto w = decoded(R"({"id":"w","name":"n","trigger":"manual","nodes":[
      {"id":"get","name":"g","kind":"http_json","url":"https://api.example.com/x",
       "credential":"key1","next":"done"},{"id":"done","name":"d","kind":"end"}]})");
  auto got = f.store->Draft(w);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrInvalid));
  EXPECT_EQ(got.error().message(),
            "工作流定义无效：步骤 get 引用的凭证 key1 尚未声明，请先调用 ensure_credential "
            "创建凭证后再保存草稿");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM revisions"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM workflow_numbers"), 0);
}

TEST(Catalog, RenameIsAnOverlayGuardedByWhatTheCallerSaw) {
  Fixture f;
  ASSERT_TRUE(f.store->Draft(definition("w", "旧名")));
  ASSERT_TRUE(f.store->Draft(definition("w", "旧名")));  // v2 is current

  struct Case {
    std::int64_t version;
    std::string previous, name, want;
  };
  const std::vector<Case> refused = {
      {2, "旧名", "  ", "工作流定义无效：请输入单行工作流名称"},
      {2, "旧名", "a\nb", "工作流定义无效：请输入单行工作流名称"},
      {2, "旧名", "a\rb", "工作流定义无效：请输入单行工作流名称"},
      {1, "旧名", "新名", "状态已变化，请刷新后再试"},  // not the current version
      {2, "别名", "新名", "状态已变化，请刷新后再试"},  // stale name
  };
  for (const auto& c : refused) {
    EXPECT_EQ(message(f.store->RenameWorkflow("w", c.version, c.previous, c.name)), c.want);
  }
  EXPECT_EQ(message(f.store->RenameWorkflow("nope", 1, "旧名", "新名")),
            "状态已变化，请刷新后再试");
  const auto before = f.store->Generation();
  ASSERT_TRUE(f.store->RenameWorkflow("w", 2, "旧名", "  新名 "));
  EXPECT_EQ(f.store->Generation(), before + 1);
  // Every revision shows it, the earlier ones too, and later drafts keep it.
  EXPECT_EQ(f.store->Revision("w", 1).value().workflow.name, "新名");
  ASSERT_TRUE(f.store->Draft(definition("w", "草稿名")));
  EXPECT_EQ(f.store->Revision("w", 3).value().workflow.name, "新名");
  // The next rename compares with the display name, not the definition's.
  EXPECT_FALSE(f.store->RenameWorkflow("w", 3, "草稿名", "x"));
  EXPECT_TRUE(f.store->RenameWorkflow("w", 3, "新名", "x"));
}

TEST(Catalog, ListingsShareDefinitionsAndShowTheCurrentName) {
  Fixture f;
  ASSERT_TRUE(f.store->Draft(definition("w", "旧名")));
  ASSERT_TRUE(f.store->Publish("w", 1));
  ASSERT_TRUE(f.store->Draft(definition("w", "旧名")));  // a v2 draft beside the published v1
  auto card = [&](Result<std::vector<Card>> cards) {
    EXPECT_TRUE(cards) << cards.error().message();
    for (Card& c : *cards)
      if (c.revision->workflow.id == "w") return c;
    ADD_FAILURE() << "no card for w";
    return Card{};
  };
  const Card first = card(f.store->BoardCards());
  EXPECT_EQ(card(f.store->BoardCards()).revision.ptr, first.revision.ptr);  // no copy
  EXPECT_EQ(card(f.store->Cards()).draft.ptr, first.draft.ptr);
  for (std::string previous : {"旧名", "新名"}) {
    const std::string name = previous == "旧名" ? "新名" : "旧名";  // back to the stored name too
    ASSERT_TRUE(f.store->RenameWorkflow("w", 1, previous, name));
    auto one = f.store->Get("w");
    ASSERT_TRUE(one);
    for (const Card& c :
         {card(f.store->BoardCards()), card(f.store->List()), *one}) {
      EXPECT_EQ(c.revision->workflow.name, name);
      ASSERT_TRUE(c.draft);
      EXPECT_EQ(c.draft->workflow.name, name);
      EXPECT_NE(json::encode(c).find("\"name\":" + json::quote(name)), std::string::npos);
    }
  }
  EXPECT_EQ(first.revision->workflow.name, "旧名");  // a listing already given stays as it was
}

TEST(Catalog, PublishTakesTheDraftTheCallerSaw) {
  Fixture f;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.store->Draft(definition("w")));
  auto g = f.store->Generation();
  for (std::int64_t stale : {3, 0, -1, 5}) {
    EXPECT_TRUE(f.store->Publish("w", stale).error().is(ErrConflict)) << stale;
    EXPECT_EQ(f.store->Generation(), ++g);  // counted even when refused
  }
  EXPECT_TRUE(f.store->Publish("x", 4).error().is(ErrConflict));
  ASSERT_TRUE(f.store->Publish("w", 4));
  auto st = f.db().prepare("SELECT published, draft FROM workflows WHERE id = 'w'").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.int64(0), 4);
  EXPECT_EQ(st.int64(1), 0);
  st = {};
  EXPECT_TRUE(f.store->Publish("w", 4).error().is(ErrConflict));  // no draft any more
}

TEST(Catalog, PublishedCodeIsFoundAndOddRevisionsDoNotCount) {
  struct Case {
    const char* name;
    const char* published;  // body of the published revision
    const char* draft;      // body of a later draft
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"published code steps, one text twice",
       R"({"nodes":[{"kind":"end"},{"kind":"code","code":"a"},{"kind":"code","code":"b"},)"
       R"({"kind":"code","code":"a"},{"kind":"end","code":"c"}]})",
       nullptr,
       {"a", "b"}},
      {"code only in the draft", R"({"nodes":[{"kind":"end"}]})",
       R"({"nodes":[{"kind":"code","code":"a"}]})",
       {}},
      {"code that is not text", R"({"nodes":[{"kind":"code"},{"kind":"code","code":7}]})", nullptr,
       {}},
      {"not JSON", "{\"nodes\":[{\"kind\":\"code\",\"code\":\"a\"", nullptr, {}},
      {"nodes not a list", R"({"nodes":{"kind":"code","code":"a"}})", nullptr, {}},
      {"a step that is not an object", R"({"nodes":["code",1,null]})", nullptr, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_TRUE(f.store->PublishedCode().value().empty()) << c.name;
    ASSERT_TRUE(f.db().run("INSERT INTO workflows (id, published, draft) VALUES ('w', 1, ?)",
                           std::int64_t{c.draft ? 2 : 0}));
    ASSERT_TRUE(f.db().run("INSERT INTO revisions (flow, version, body) VALUES ('w', 1, ?)",
                           std::string(c.published)));
    if (c.draft) {
      ASSERT_TRUE(f.db().run("INSERT INTO revisions (flow, version, body) VALUES ('w', 2, ?)",
                             std::string(c.draft)));
    }
    auto code = f.store->PublishedCode();
    ASSERT_TRUE(code) << c.name << ": " << code.error().message();
    std::ranges::sort(*code);
    EXPECT_EQ(*code, c.want) << c.name;
  }
}

TEST(Catalog, RevisionByIdOrCanonicalNumber) {
  Fixture f;
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(f.store->Draft(definition("w" + std::to_string(i))));
  ASSERT_TRUE(f.store->Draft(definition("7", "seven")));  // number 7, ID "7"
  ASSERT_TRUE(f.store->Draft(definition("w8")));
  struct Case {
    std::string ref;
    std::string wantId;  // "" for not found
  };
  const std::vector<Case> cases = {
      {"#7", "7"}, {"#8", "w8"}, {"#07", ""},  {"#", ""},  {"#+7", ""},
      {"# 7", ""}, {"7", "7"},   {"w2", "w2"}, {"#9", ""}, {"w9", ""},
  };
  for (const auto& c : cases) {
    auto got = f.store->Revision(c.ref, 1);
    if (c.wantId.empty()) {
      EXPECT_TRUE(!got && got.error().is(ErrNotFound)) << c.ref;
    } else {
      ASSERT_TRUE(got) << c.ref << ": " << got.error().message();
      EXPECT_EQ(got->workflow.id, c.wantId) << c.ref;
    }
  }
  EXPECT_EQ(f.store->Revision("#8", 1).value().shortId, "#8");
  EXPECT_TRUE(f.store->Revision("w8", 2).error().is(ErrNotFound));
  EXPECT_EQ(f.store->Get("#7").value().revision->workflow.name, "seven");
  EXPECT_TRUE(f.store->Get("#07").error().is(ErrNotFound));
}

TEST(Catalog, CardShapeInTheSummaryView) {
  Fixture f;
  auto w = decoded(R"({"id":"w","name":"n","description":"d","trigger":"manual","tags":["t"],
      "nodes":[{"id":"mail","name":"m","kind":"send_scheduled_mail","recipient":"a@example.com",
      "next":"done"},{"id":"done","name":"d","kind":"end"}]})");
  ASSERT_TRUE(f.store->Draft(w));
  ASSERT_TRUE(f.store->Publish("w", 1));
  ASSERT_TRUE(f.store->Draft(w));
  f.exec(R"(INSERT INTO workflow_timers VALUES ('w', 2, 1000,
      '{"mode":"interval","minutes":15,"inputs":{"a":1.50}}');
      INSERT INTO schedule_runs VALUES ('w', 'i0000000000001015');
      INSERT INTO webhook_keys VALUES ('w', 1, x'00'); INSERT INTO webhook_pauses VALUES ('w'))");
  f.addRun("w", "failed", 1);

  const std::string notes =
      R"("triggerNotes":{"manual":["可在运行选项里勾选本次发信，首次使用时可能需要允许 Tarnwheel 控制 Apple Mail。"],)"
      R"("schedule":["首次定时发信前，请先配置本机 Mail 发件账号，并允许 Tarnwheel 控制 Mail。可在手动运行时勾选发信进行验证，这会发出真实邮件。"],)"
      R"("webhook":["Webhook 运行会跳过 Apple Mail 发信步骤。若必须通过 Webhook 寄信，此节点无法完成该需求。"]},)";
  const std::string body =
      R"("tags":["t"],"id":"w","name":"n","description":"d","nodes":[{"recipient":"a@example.com",)"
      R"("id":"mail","name":"m","kind":"send_scheduled_mail","next":"done"},)"
      R"({"id":"done","name":"d","kind":"end"}],"trigger":"manual",)";
  auto rev = [&](int v) {
    return R"("shortId":"#1",)" + notes + body + R"("version":)" + std::to_string(v) +
           R"(,"capabilities":["mail:a@example.com"])";
  };
  // The timer's input "a" is not declared by the published definition: the card says so.
  const std::string want =
      R"({"timer":{"mode":"interval","minutes":15,"revision":2,"anchor":1000,)"
      R"("lastKey":"i0000000000001015","issue":"未声明的运行参数 \"a\""},)"
      R"("webhookPaused":true,"agentCallable":true,)" +
      rev(1) + R"(,"published":true,"draft":{)" + rev(2) + R"(},"runs":[]})";
  auto card = f.store->Get("w");
  ASSERT_TRUE(card) << card.error().message();
  EXPECT_EQ(json::encode(*card), want);
  EXPECT_EQ(json::encode(f.store->List().value()), "[" + want + "]");
  // The fuller views keep the timer's inputs as written.
  auto full = f.store->Cards().value().front();
  EXPECT_EQ(full.timer.text,
            R"({"mode":"interval","minutes":15,"inputs":{"a":1.50},"revision":2,"anchor":1000,)"
            R"("lastKey":"i0000000000001015","issue":"未声明的运行参数 \"a\""})");
}

TEST(Catalog, CardFlagsTimersAndAgentCalls) {
  Fixture f;
  ASSERT_TRUE(f.store->Draft(definition("draftonly")));
  auto listing = decoded(R"({"id":"pick","name":"n","trigger":"manual","nodes":[
      {"id":"ls","name":"l","kind":"list_directory","next":"done"},
      {"id":"done","name":"d","kind":"end"}]})");
  ASSERT_TRUE(f.store->Draft(listing));
  ASSERT_TRUE(f.store->Publish("pick", 1));
  ASSERT_TRUE(f.store->Draft(definition("old")));
  ASSERT_TRUE(f.store->Publish("old", 1));
  ASSERT_TRUE(f.store->Draft(definition("old")));
  ASSERT_TRUE(f.store->Publish("old", 2));
  f.exec(R"(INSERT INTO workflow_timers VALUES ('draftonly', 1, 0, '{"mode":"daily"}');
      INSERT INTO webhook_keys VALUES ('old', 1, x'00');   -- for an older version
      INSERT INTO webhook_keys VALUES ('pick', 1, x'00'))");
  auto cards = f.store->BoardCards().value();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_TRUE(cards[0].timer.empty());  // a draft-only card has no timer, even with a row
  EXPECT_FALSE(cards[0].agentCallable);
  EXPECT_FALSE(cards[1].agentCallable);  // starts by picking a folder
  EXPECT_TRUE(cards[1].webhookEnabled);
  EXPECT_FALSE(cards[1].webhookPaused);
  EXPECT_TRUE(cards[2].agentCallable);
  EXPECT_FALSE(cards[2].webhookEnabled);  // the key belongs to version 1
  EXPECT_FALSE(cards[2].webhookPaused);
  EXPECT_EQ(cards[2].revision->version, 2);
  EXPECT_FALSE(cards[2].draft);
}

TEST(Catalog, RunSelectionsOfTheViews) {
  Fixture f;
  ASSERT_TRUE(f.store->Draft(definition("w")));
  ASSERT_TRUE(f.store->Publish("w", 1));
  ASSERT_TRUE(f.store->Draft(definition("w")));
  ASSERT_TRUE(f.store->Publish("w", 2));
  ASSERT_TRUE(f.store->Draft(definition("other")));
  const auto failedOld = f.addRun("w", "failed", 1);
  const auto waiting = f.addRun("w", "waiting_credentials", 1, /*ignored=*/true);
  const auto interruptedOld = f.addRun("w", "interrupted", 1);
  const auto running = f.addRun("w", "running", 1);
  const auto v2 = f.addRun("w", "succeeded", 2);
  const auto failedNew = f.addRun("w", "failed", 1);
  const auto ignored = f.addRun("w", "interrupted", 1, /*ignored=*/true);
  const auto newest = f.addRun("w", "ended", 1);
  f.addRun("other", "running", 1);

  auto board = f.store->BoardCards().value();
  ASSERT_EQ(board.size(), 2u);
  // Waiting and running ones, the newest, the newest of the card's version, the newest failed
  // and the newest interrupted: newest first, each once.
  EXPECT_EQ(runIds(board[0]),
            (std::vector<std::string>{newest, ignored, failedNew, v2, running, waiting}));
  EXPECT_EQ(board[0].pendingCount, 3);  // two failed, one interrupted; the ignored ones not
  EXPECT_EQ(runIds(board[1]), (std::vector<std::string>{"run9"}));

  auto full = f.store->Cards().value();
  EXPECT_EQ(runIds(full[0]), (std::vector<std::string>{newest, ignored, failedNew, v2, running,
                                                       interruptedOld, waiting, failedOld}));
  EXPECT_EQ(full[0].pendingCount, 0);
  auto summary = f.store->List().value();
  EXPECT_TRUE(summary[0].runs.empty());
  EXPECT_NE(json::encode(summary[0]).find(R"("runs":[])"), std::string::npos);
}

TEST(Catalog, TrashAndRestore) {
  Fixture f;
  ASSERT_TRUE(f.store->Draft(definition("a", "甲")));
  ASSERT_TRUE(f.store->Publish("a", 1));
  ASSERT_TRUE(f.store->Draft(definition("a", "甲草稿")));
  ASSERT_TRUE(f.store->Draft(definition("b")));
  const auto run = f.addRun("a", "running", 1);

  EXPECT_TRUE(f.store->DeleteWorkflow("x", 0, 1).error().is(ErrNotFound));
  EXPECT_TRUE(f.store->DeleteWorkflow("a", 1, 1).error().is(ErrConflict));  // stale view
  auto g = f.store->Generation();
  EXPECT_EQ(message(f.store->DeleteWorkflow("a", 1, 2)),
            "状态已变化，请刷新后再试：请在运行结束后移入回收站");
  EXPECT_EQ(f.store->Generation(), g);
  f.exec("UPDATE runs SET body = json_set(body, '$.status', 'waiting_credentials')");
  ASSERT_TRUE(f.store->DeleteWorkflow("a", 1, 2));
  EXPECT_EQ(f.store->Generation(), g + 1);

  EXPECT_EQ(f.store->List().value().size(), 1u);
  EXPECT_TRUE(f.store->Revision("a", 1).error().is(ErrNotFound));
  auto trash = f.store->Trash().value();
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0].id, "a");
  EXPECT_EQ(trash[0].name, "甲");  // the published revision's name
  EXPECT_EQ(f.store->Draft(definition("a")).error().message(),
            "状态已变化，请刷新后再试：该工作流已移入回收站，请先恢复");

  EXPECT_TRUE(f.store->FinishTrash("a", trash[0].trashedAt + "0", false).error().is(ErrConflict));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM workflow_trash"), 1);
  ASSERT_TRUE(f.store->FinishTrash("a", trash[0].trashedAt, false));
  EXPECT_TRUE(f.store->Trash().value().empty());
  auto cards = f.store->Cards().value();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1].revision->workflow.id, "a");  // back at the end of the board
  EXPECT_EQ(cards[1].revision->version, 1);
  EXPECT_EQ(cards[1].draft->version, 2);
  EXPECT_EQ(runIds(cards[1]), std::vector<std::string>{run});  // its runs are seen again
  EXPECT_EQ(f.store->Draft(definition("a")).value(), 3);

  ASSERT_TRUE(f.store->DeleteWorkflow("b", 0, 1));
  ASSERT_TRUE(f.store->DeleteWorkflow("a", 1, 3));
  auto both = f.store->Trash().value();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].id, "a");  // newest first
  EXPECT_EQ(both[0].name, "甲");
  EXPECT_EQ(both[1].name, "名称");
}

TEST(Catalog, PurgeDeletesEverythingButNumbersAndContinuesVersions) {
  Fixture f;
  ASSERT_TRUE(f.store->Draft(definition("keep")));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.store->Draft(definition("p")));
  ASSERT_TRUE(f.store->Publish("p", 4));
  ASSERT_TRUE(f.store->RenameWorkflow("p", 4, "名称", "别名"));
  const auto run = f.addRun("p", "failed", 4);
  const auto kept = f.addRun("keep", "failed", 1);
  const std::vector<std::string> tables = {
      "webhook_deliveries", "webhook_pauses",  "webhook_secrets", "webhook_keys",
      "schedule_runs",      "workflow_timers", "manual_defaults"};
  for (const auto& [flow, r] :
       {std::pair{std::string("p"), run}, std::pair{std::string("keep"), kept}}) {
    f.exec("INSERT INTO artifacts VALUES ('" + r +
           "', 'x.json', '1');"
           "INSERT INTO step_outputs VALUES ('" +
           r +
           "', 'n', '1');"
           "INSERT INTO agent_runs VALUES ('" +
           r +
           "', x'01');"
           "INSERT INTO webhook_deliveries VALUES ('" +
           flow + "', 'k', x'00', '" + r +
           "');"
           "INSERT INTO webhook_pauses VALUES ('" +
           flow +
           "');"
           "INSERT INTO webhook_secrets VALUES ('" +
           flow +
           "', x'00');"
           "INSERT INTO webhook_keys VALUES ('" +
           flow +
           "', 1, x'00');"
           "INSERT INTO schedule_runs VALUES ('" +
           flow +
           "', 'd');"
           "INSERT INTO workflow_timers VALUES ('" +
           flow +
           "', 1, 0, '{}');"
           "INSERT INTO manual_defaults VALUES ('" +
           flow + "', 1, '{}');");
  }
  f.exec(
      "CREATE TABLE author_chats (flow TEXT); CREATE TABLE author_messages (flow TEXT);"
      "CREATE TABLE author_memory (flow TEXT); INSERT INTO author_chats VALUES ('p'), ('keep');"
      "INSERT INTO author_messages VALUES ('p'); INSERT INTO author_memory VALUES ('p');");

  ASSERT_TRUE(f.store->DeleteWorkflow("p", 4, 0));
  auto g = f.store->Generation();
  ASSERT_TRUE(f.store->FinishTrash("p", f.store->Trash().value()[0].trashedAt, true));
  EXPECT_EQ(f.store->Generation(), g + 1);

  for (const char* t : {"artifacts", "step_outputs", "agent_runs"}) {
    EXPECT_EQ(f.count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE run = '" + run + "'"), 0)
        << t;
    EXPECT_EQ(f.count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE run = '" + kept + "'"), 1)
        << t;
  }
  auto all = tables;
  for (const char* t : {"workflow_names", "runs", "revisions", "author_chats", "author_messages",
                        "author_memory", "workflow_trash"}) {
    all.push_back(t);
  }
  for (const auto& t : all) {
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM " + t + " WHERE flow = 'p'"), 0) << t;
  }
  for (const auto& t : tables) {
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM " + t + " WHERE flow = 'keep'"), 1) << t;
  }
  EXPECT_EQ(f.count("SELECT last_version FROM deleted_workflows WHERE flow = 'p'"), 4);
  EXPECT_EQ(f.count("SELECT number FROM workflow_numbers WHERE flow = 'p'"), 2);

  // Drafted again: the next version after the purged ones, the same short number, no old name.
  EXPECT_EQ(f.store->Draft(definition("p")).value(), 5);
  auto rev = f.store->Revision("#2", 5).value();
  EXPECT_EQ(rev.workflow.id, "p");
  EXPECT_EQ(rev.workflow.name, "名称");
  EXPECT_TRUE(f.store->Revision("p", 4).error().is(ErrNotFound));
  EXPECT_EQ(f.store->Draft(definition("p")).value(), 6);
}

TEST(Catalog, ClosedStoreRefusesTrashChanges) {
  Fixture f;
  ASSERT_TRUE(f.store->Draft(definition("a")));
  ASSERT_TRUE(f.store->DeleteWorkflow("a", 0, 1));
  const auto at = f.store->Trash().value()[0].trashedAt;
  ASSERT_TRUE(f.store->Draft(definition("b")));
  f.store->Close();
  EXPECT_TRUE(f.store->DeleteWorkflow("b", 0, 1).error().is(ErrConflict));
  EXPECT_TRUE(f.store->FinishTrash("a", at, false).error().is(ErrConflict));
  f.reopen();
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM workflow_trash"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM workflows"), 1);
}

}  // namespace
}  // namespace tw::local
