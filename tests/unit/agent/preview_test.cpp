#include "agent/preview.h"

#include <gtest/gtest.h>

#include "agent/schema.h"

namespace tw::agent {
namespace {

using engine::Node;
using engine::RunField;
using engine::Workflow;

Node end(std::string id = "done") {
  return Node{.id = std::move(id), .name = "完成", .kind = "end"};
}

// A definition whose first step has `kind` (with the fields that kind needs), then an end.
Workflow startingWith(const std::string& kind) {
  Workflow w;
  w.id = "wf";
  w.name = "设计";
  w.trigger = "manual";
  Node first{.id = "first", .name = "第一步", .kind = kind, .next = "done"};
  if (kind == "read_json") first.path = "in.json";
  if (kind == "public_json") first.url = "https://api.example.com/data";
  if (kind == "http_json") {
    first.url = "https://api.example.com/data";
    first.credential = "svc";
  }
  if (kind == "read_arxiv") {
    first.categories = std::vector<std::string>{"cs.AI"};
    first.limit = 3;
  }
  if (kind == "code") first.code = "function run(input) { return input; }";
  if (kind == "send_scheduled_mail") first.recipient = "me@example.com";
  w.nodes = {first, end()};
  return w;
}

RunField field(std::string key, std::string type) {
  RunField f{.key = std::move(key), .label = "标签", .type = std::move(type), .optional = true};
  if (f.type == "choice") f.options = {"a", "b"};
  return f;
}

constexpr const char* kRunDirect = "点击运行后直接开始";
constexpr const char* kConfirm = "确认本次运行选项后开始";
constexpr const char* kDirWithInputs = "填写本次运行选项并选择目录后开始";
constexpr const char* kDirOnly = "点击运行后选择目录，取消选择不会创建运行记录";
constexpr const char* kFileForm = "打开运行表单，按字段选择文件后开始";
constexpr const char* kWebhook = "发布后可在详情页生成 Webhook 地址，由调用方 POST JSON";
constexpr const char* kWebhookInputs =
    "发布后可在详情页生成 Webhook 地址，由调用方 POST JSON，按字段校验并补入默认值";
constexpr const char* kSourceFeedback =
    "首个数据源会用查询结果替换输入。这些运行选项不会自动传给数据源或下游；请重新检查参数是否实际"
    "生效。";
constexpr const char* kDownloadsFeedback =
    "此设计固定列出 Downloads。若用户说的是运行时指定目录，请改用手动 "
    "list_directory，无需询问路径。";

TEST(Preview, StartTextsFollowTheFirstStepAndInputs) {
  struct Case {
    const char* name;
    std::string kind;
    std::vector<RunField> inputs;
    std::string manual;
    std::string webhook;
    std::vector<std::string> feedback;
  } cases[] = {
      {"plain", "code", {}, kRunDirect, kWebhook, {}},
      {"inputs", "code", {field("n", "number")}, kConfirm, kWebhookInputs, {}},
      {"folder picker", "list_directory", {}, kDirOnly, "", {}},
      {"folder picker with inputs",
       "list_directory",
       {field("n", "number")},
       kDirWithInputs,
       "",
       {}},
      // a file field wins over the plain confirmation, wherever it is declared
      {"file field",
       "code",
       {field("n", "number"), field("f", "file")},
       kFileForm,
       kWebhookInputs,
       {}},
      // manual notes (mail) ask for a confirmation even without inputs
      {"mail without inputs", "send_scheduled_mail", {}, kConfirm, kWebhook, {}},
      {"source with inputs",
       "read_json",
       {field("n", "number")},
       kConfirm,
       kWebhookInputs,
       {kSourceFeedback}},
      {"source without inputs", "read_json", {}, kRunDirect, kWebhook, {}},
      {"public source",
       "public_json",
       {field("c", "choice")},
       kConfirm,
       kWebhookInputs,
       {kSourceFeedback}},
      {"credentialed source",
       "http_json",
       {field("t", "text")},
       kConfirm,
       kWebhookInputs,
       {kSourceFeedback}},
      {"arxiv", "read_arxiv", {field("b", "boolean")}, kConfirm, kWebhookInputs, {kSourceFeedback}},
      {"downloads", "list_downloads", {}, kRunDirect, kWebhook, {kDownloadsFeedback}},
  };
  for (const auto& c : cases) {
    Workflow w = startingWith(c.kind);
    w.inputs = c.inputs;
    auto p = Preview(w);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->manualStart, c.manual) << c.name;
    EXPECT_EQ(p->webhookStart, c.webhook) << c.name;
    EXPECT_EQ(p->feedback, c.feedback) << c.name;
    EXPECT_EQ(p->scheduledStart, "") << c.name;
    EXPECT_EQ(p->steps, (std::vector<std::string>{"第一步", "完成"})) << c.name;
  }
}

TEST(Preview, ScheduleTextNamesTimeZoneAndDefaults) {
  Workflow w = startingWith("code");
  w.schedule = engine::DailySchedule{.time = "09:00", .timezone = "Asia/Shanghai"};
  auto bare = Preview(w);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->scheduledStart, "每天 09:00 (Asia/Shanghai) 自动开始");

  w.inputs = {RunField{.key = "n", .label = "数量", .type = "number", .default_ = {"3"}}};
  auto withInputs = Preview(w);
  ASSERT_TRUE(withInputs) << withInputs.error().message();
  EXPECT_EQ(withInputs->scheduledStart,
            "每天 09:00 (Asia/Shanghai) 自动开始，使用 inputs 中的默认值");
}

// The whole reply for one example, byte for byte: key order, omitted members, inputs as given.
TEST(Preview, EncodesInItsFixedShape) {
  const Workflow* rank = nullptr;
  for (const auto& e : Examples())
    if (e.id == "rank-files") rank = &e;
  ASSERT_NE(rank, nullptr);
  auto p = Preview(*rank);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(
      json::encode(*p),
      R"({"triggerNotes":{"schedule":["此步骤每次都需要在电脑上选择目录，只支持手动启动。"],)"
      R"("webhook":["此步骤每次都需要在电脑上选择目录，只支持手动启动。"]},)"
      R"("manualStart":"填写本次运行选项并选择目录后开始",)"
      R"("inputs":[{"key":"count","label":"显示数量","type":"choice","options":["5","10","20"],"default":"10"}],)"
      R"("permissions":["list:运行时选择的目录（仅当前层文件名和大小）"],)"
      R"("steps":["列出所选目录","截取前几项","显示结果"]})");

  // A definition touching nothing still lists its (empty) permissions.
  Workflow plain = startingWith("code");
  auto bare = Preview(plain);
  ASSERT_TRUE(bare);
  EXPECT_EQ(json::encode(*bare), R"({"manualStart":"点击运行后直接开始","webhookStart":")" +
                                     std::string(kWebhook) +
                                     R"(","permissions":[],"steps":["第一步","完成"]})");
}

TEST(Preview, RefusesWhatADraftWouldRefuse) {
  struct Case {
    const char* name;
    Workflow w;
    const char* message;
  } cases[] = {
      {"bad id",
       [] {
         auto w = startingWith("code");
         w.id = "-x";
         return w;
       }(),
       "工作流定义无效: 请提供有效的工作流 ID 和名称"},
      {"trigger",
       [] {
         auto w = startingWith("code");
         w.trigger = "timer";
         return w;
       }(),
       "工作流定义无效: 请选择 manual 或 webhook 触发"},
      {"dangling edge",
       [] {
         auto w = startingWith("code");
         w.nodes[0].next = "gone";
         return w;
       }(),
       "工作流定义无效: 步骤 first 引用了不存在的步骤 \"gone\""},
  };
  for (const auto& c : cases) {
    auto p = Preview(c.w);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().is(ErrInvalid)) << c.name;
    EXPECT_EQ(p.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace tw::agent
