#include <gtest/gtest.h>

#include "engine/validate.h"

namespace tw::engine {
namespace {

// Step and graph rules are tested apart from the JavaScript compile check.
class Validation : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = compileCheck;
    compileCheck = [](std::string_view) -> Status { return ok(); };
  }
  void TearDown() override { compileCheck = saved_; }

 private:
  CompileCheck saved_;
};

std::string messageOf(const Status& st) {
  return st ? "" : st.error().message();
}

Workflow graph(std::vector<Node> nodes) {
  Workflow w;
  w.id = "wf";
  w.name = "WF";
  w.trigger = "manual";
  w.nodes = std::move(nodes);
  return w;
}

Node end(std::string id) {
  return Node{.id = std::move(id), .kind = "end"};
}
Node code(std::string id, std::string next) {
  return Node{.id = std::move(id),
              .kind = "code",
              .code = "function run(i){return i}",
              .next = std::move(next)};
}
Node branch(std::string id, std::string t, std::string f) {
  return Node{
      .id = std::move(id), .kind = "branch", .whenTrue = std::move(t), .whenFalse = std::move(f)};
}

TEST_F(Validation, StepRulesInOrder) {
  using Cats = json::OptionalList<std::string>;
  struct Case {
    Node n;
    const char* want;
  } cases[] = {
      {Node{.kind = "end"}, ""},
      {Node{.recipient = "me@example.com", .kind = "send_scheduled_mail", .next = "x"}, ""},
      {Node{.recipient = "Me <me@example.com>", .kind = "send_scheduled_mail", .next = "x"},
       "请填写单个邮箱地址"},
      {Node{.kind = "send_scheduled_mail", .next = "x"}, "请填写单个邮箱地址"},
      // recipient comes before everything else, even an unknown kind
      {Node{.recipient = "me@example.com", .kind = "nope"}, "只有邮件步骤可以填写收件人"},
      {Node{.kind = "code", .url = "https://a.example.com", .code = "x", .next = "n"},
       "只有 HTTPS 请求步骤可以指定网址和凭证"},
      {Node{.kind = "public_json", .url = "https://a.example.com", .credential = "k", .next = "n"},
       "只有 HTTPS 请求步骤可以指定网址和凭证"},
      {Node{.kind = "http_json",
            .url = "https://a.example.com",
            .prompt = "p",
            .credential = "k",
            .next = "n"},
       "只有 HTTPS 请求步骤可以指定网址和凭证"},
      {Node{.kind = "code",
            .categories = Cats(std::vector<std::string>{}),
            .code = "x",
            .next = "n"},
       "只有 arXiv 检索步骤可以指定学科分类和论文数量"},
      {Node{.kind = "end", .limit = 3}, "只有 arXiv 检索步骤可以指定学科分类和论文数量"},
      {Node{.kind = "code", .code = " \n\t", .next = "n"}, "代码不能为空"},
      {Node{.kind = "http_json", .url = "http://a.example.com", .credential = "k", .next = "n"},
       "请提供公网 HTTPS 地址，工作流中请填写凭证 ID"},
      {Node{.kind = "http_json", .url = "https://a.example.com", .credential = "-k", .next = "n"},
       "请引用有效的凭证 ID"},
      {Node{.kind = "http_json", .url = "https://a.example.com", .next = "n"},
       "请引用有效的凭证 ID"},
      {Node{
           .kind = "http_json", .url = "https://a.example.com", .credential = "k_1-A", .next = "n"},
       ""},
      {Node{.kind = "public_json", .url = "https://10.0.0.1", .next = "n"},
       "请提供公网 HTTPS 地址，工作流中请填写凭证 ID"},
      {Node{.kind = "public_json", .url = "https://a.example.com/x.json", .next = "n"}, ""},
      {Node{.kind = "model_json", .prompt = "p", .credential = "m", .next = "n"}, ""},
      {Node{.kind = "model_json", .prompt = "  ", .credential = "m", .next = "n"},
       "模型步骤需要凭证标识与提示词（最多 16000 字节）"},
      {Node{
           .kind = "model_json", .prompt = std::string(16001, 'p'), .credential = "m", .next = "n"},
       "模型步骤需要凭证标识与提示词（最多 16000 字节）"},
      {Node{
           .kind = "model_json", .prompt = std::string(16000, 'p'), .credential = "m", .next = "n"},
       ""},
      {Node{.kind = "read_arxiv",
            .categories = Cats(std::vector<std::string>{"cs.AI"}),
            .limit = 5,
            .next = "n"},
       ""},
      {Node{.kind = "read_arxiv", .limit = 5, .next = "n"}, "请选择 1 至 6 个 arXiv 分类"},
      {Node{.kind = "read_json", .path = "a/b.json", .next = "n"},
       "文件名无效，请使用工作目录中的单个文件名"},
      {Node{.kind = "write_json", .path = "out.json", .next = "n"}, ""},
      {Node{.kind = "write_markdown", .path = "r.txt", .next = "n"},
       "Markdown 报告请使用 .md 文件名"},
      {Node{.kind = "write_markdown", .path = "R.MD", .next = "n"}, ""},
      {Node{.kind = "write_markdown", .path = ".md", .next = "n"},
       "文件名无效，请使用工作目录中的单个文件名"},
      {Node{.kind = "Code\n"}, "未知节点类型 \"Code\\n\""},
      {Node{.kind = ""}, "未知节点类型 \"\""},
      {Node{.kind = "end", .path = "a.json"}, "此步骤不能指定文件"},
      {Node{.kind = "end", .code = "x"}, "此步骤不能指定代码"},
      {Node{.kind = "branch", .whenTrue = "a"}, "判断步骤需要真、假两个目标"},
      {Node{.kind = "branch", .next = "c", .whenTrue = "a", .whenFalse = "b"},
       "判断步骤需要真、假两个目标"},
      {Node{.kind = "branch", .whenTrue = "a", .whenFalse = "a"}, ""},
      {Node{.kind = "end", .whenFalse = "a"}, "此步骤不能指定条件分支"},
      {Node{.kind = "code", .code = "x", .next = "n", .whenTrue = "a"}, "此步骤不能指定条件分支"},
      {Node{.kind = "end", .next = "a"}, "结束步骤不能有后续步骤"},
      {Node{.kind = "list_downloads"}, "缺少后续步骤"},
      {Node{.kind = "fill_desktop", .next = "n"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(validateNode(c.n)), c.want) << c.n.kind;
}

TEST_F(Validation, CompileCheckMessagePassesThrough) {
  compileCheck = [](std::string_view src) -> Status {
    if (src.find("run") == std::string_view::npos) return fail("代码需要定义 run(input) 函数");
    return ok();
  };
  auto w = graph({Node{.id = "s", .kind = "code", .code = "const x = 1", .next = "e"}, end("e")});
  EXPECT_EQ(messageOf(Validate(w)), "步骤 s：代码需要定义 run(input) 函数");
  w.nodes[0].code = "const run = (i) => i";
  EXPECT_EQ(messageOf(Validate(w)), "");
}

#if !defined(__SANITIZE_ADDRESS__)  // the JavaScript engine stays out of sanitized runs
TEST(Validate, CodeStepsUseTheRealCompileCheck) {
  auto w = graph({Node{.id = "s", .kind = "code", .code = "const x = 1", .next = "e"}, end("e")});
  EXPECT_EQ(messageOf(Validate(w)), "步骤 s：代码需要定义 run(input) 函数");
  w.nodes[0].code = "function run(input: {a: number}) { return input.a }";
  EXPECT_EQ(messageOf(Validate(w)), "");
}
#endif

TEST_F(Validation, WholeDefinitionOrder) {
  struct Case {
    const char* name;
    Workflow w;
    const char* want;
  } cases[] = {
      {"valid line", graph({code("a", "b"), end("b")}), ""},
      {"no steps", graph({}), "工作流至少需要一个步骤"},
      {"blank id", graph({code(" ", "b"), end("b")}), "步骤缺少 ID"},
      {"ids are not trimmed", graph({code(" a ", "a"), end("a")}), ""},
      {"non-Latin id", graph({code("第 1 步", "结束"), end("结束")}), ""},
      {"duplicate id", graph({code("a", "b"), end("a"), end("b")}), "步骤 ID 重复：a"},
      {"step error is wrapped", graph({Node{.id = "x y", .kind = "end", .next = "z"}}),
       "步骤 x y：结束步骤不能有后续步骤"},
      {"duplicate before later step error",
       graph({end("a"), end("a"), Node{.id = "c", .kind = "?"}}), "步骤 ID 重复：a"},
      {"missing target", graph({code("a", "nowhere\t"), end("b")}),
       "步骤 a 引用了不存在的步骤 \"nowhere\\t\""},
      {"branch targets in order", graph({branch("a", "t", "f"), end("f")}),
       "步骤 a 引用了不存在的步骤 \"t\""},
      {"edge into start", graph({code("a", "b"), code("b", "a")}), "起始步骤不能有前置步骤"},
      {"equal branch targets", graph({branch("a", "e", "e"), end("e")}), ""},
      {"join", graph({branch("a", "b", "c"), code("b", "d"), code("c", "d"), end("d")}), ""},
      {"cycle", graph({code("a", "b"), code("b", "c"), code("c", "b"), end("d")}),
       "流程包含循环或存在无法从起点到达的步骤"},
      {"unreachable", graph({code("a", "e"), end("e"), end("lost")}),
       "流程包含循环或存在无法从起点到达的步骤"},
      // reachable only from an unreachable step: the cycle message, not a reference error
      {"behind unreachable", graph({code("a", "e"), code("orphan", "e"), end("e")}),
       "流程包含循环或存在无法从起点到达的步骤"},
      {"orphan feeding a reachable step",
       graph({code("a", "x"), code("o", "x"), code("x", "e"), end("e")}),
       "流程包含循环或存在无法从起点到达的步骤"},
      // placement is checked before any step
      {"fill second, unknown first",
       graph({Node{.id = "a", .kind = "mystery", .next = "b"},
              Node{.id = "b", .kind = "fill_desktop", .next = "e"}, end("e")}),
       "浏览器填表须作为工作流的第一步"},
      {"fill first", graph({Node{.id = "a", .kind = "fill_playwright", .next = "e"}, end("e")}),
       ""},
      {"list_directory second",
       graph({code("a", "b"), Node{.id = "b", .kind = "list_directory", .next = "e"}, end("e")}),
       "列出所选目录须作为手动运行的第一步；目录由本机用户在启动时选择"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(Validate(c.w)), c.want) << c.name;

  // list_directory needs exactly the manual trigger and no schedule
  Workflow w = graph({Node{.id = "a", .kind = "list_directory", .next = "e"}, end("e")});
  EXPECT_EQ(messageOf(Validate(w)), "");
  w.trigger = "webhook";
  EXPECT_EQ(messageOf(Validate(w)),
            "列出所选目录须作为手动运行的第一步；目录由本机用户在启动时选择");
  w.trigger = "manual";
  w.schedule = DailySchedule{"09:00", "UTC"};
  EXPECT_EQ(messageOf(Validate(w)),
            "列出所选目录须作为手动运行的第一步；目录由本机用户在启动时选择");

  // the schedule is checked after inputs and before steps
  Workflow s = graph({});
  s.schedule = DailySchedule{"24:00", "UTC"};
  EXPECT_EQ(messageOf(Validate(s)), "每日运行时间需要使用 24 小时制 HH:MM");

  // the kind of a step's error survives the wrapping
  auto net = Validate(graph(
      {Node{.id = "n", .kind = "public_json", .url = "https://127.0.0.1", .next = "e"}, end("e")}));
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().message(), "步骤 n：请提供公网 HTTPS 地址，工作流中请填写凭证 ID");
  EXPECT_TRUE(net.error().is(ErrNeedPublicHTTPS));
}

RunField field(std::string key, std::string label, std::string type) {
  return RunField{.key = std::move(key), .label = std::move(label), .type = std::move(type)};
}

TEST_F(Validation, RunInputs) {
  auto with = [](RunField f, auto change) {
    change(f);
    return f;
  };
  auto raw = [](const char* t) { return *json::RawJson::from(t); };
  struct Case {
    std::vector<RunField> inputs;
    bool scheduled;
    const char* want;
  } cases[] = {
      {{field("topic", "主题", "text")}, false, ""},
      {{field("1x", "L", "text")}, false, "运行参数 \"1x\" 需要唯一的英文标识和显示名称"},
      {{field("a-b", "L", "text")}, false, "运行参数 \"a-b\" 需要唯一的英文标识和显示名称"},
      {{field("a", " ", "text")}, false, "运行参数 \"a\" 需要唯一的英文标识和显示名称"},
      {{field("a", "L", "text"), field("a", "M", "text")},
       false,
       "运行参数 \"a\" 需要唯一的英文标识和显示名称"},
      {{field("", "L", "text")}, false, "运行参数 \"\" 需要唯一的英文标识和显示名称"},
      {{field("a", "标签", "date")}, false, "运行参数 标签 的类型不支持"},
      {{with(field("f", "附件", "file"), [&](RunField& f) { f.default_ = raw("\"x\""); })},
       false,
       "附件：文件需在运行时提供，读取方式可选 text 或 base64"},
      {{with(field("f", "附件", "file"), [](RunField& f) { f.readAs = "binary"; })},
       false,
       "附件：文件需在运行时提供，读取方式可选 text 或 base64"},
      {{with(field("f", "附件", "file"),
             [](RunField& f) {
               f.accept = {".pdf", "pdf"};
             })},
       false,
       "附件：无效的文件筛选条件 \"pdf\"，可使用 .pdf 或 image/*，允许所有文件时省略 accept"},
      {{with(field("f", "附件", "file"),
             [](RunField& f) {
               f.accept = {".pdf", ".tar.gz", "image/*", "application/vnd.ms-excel", "text/plain"};
               f.readAs = "text";
             })},
       false,
       ""},
      {{with(field("f", "附件", "file"), [](RunField& f) { f.accept = {"image/png;q=1"}; })},
       false,
       "附件：无效的文件筛选条件 \"image/png;q=1\"，可使用 .pdf 或 image/*，允许所有文件时省略 "
       "accept"},
      {{with(field("t", "T", "text"), [](RunField& f) { f.readAs = "text"; })},
       false,
       "T：仅文件字段支持 accept 和 readAs"},
      {{with(field("t", "T", "text"), [](RunField& f) { f.minimum = 0; })},
       false,
       "T 的数字范围无效"},
      {{with(field("n", "N", "number"),
             [](RunField& f) {
               f.minimum = 2;
               f.maximum = 1;
             })},
       false,
       "N 的数字范围无效"},
      {{with(field("n", "N", "number"),
             [](RunField& f) {
               f.minimum = 1;
               f.maximum = 1;
             })},
       false,
       ""},
      {{field("c", "C", "choice")}, false, "仅单选字段需要候选项：C"},
      {{with(field("t", "T", "text"), [](RunField& f) { f.options = {"a"}; })},
       false,
       "仅单选字段需要候选项：T"},
      {{with(field("c", "C", "choice"),
             [](RunField& f) {
               f.options = {"a", " "};
             })},
       false,
       "C 的选项为空或重复"},
      {{with(field("c", "C", "choice"),
             [](RunField& f) {
               f.options = {"a", "b", "a"};
             })},
       false,
       "C 的选项为空或重复"},
      {{with(field("c", "C", "choice"),
             [](RunField& f) {
               f.options = {"a", "a "};
             })},
       false,
       ""},
      {{with(field("c", "C", "choice"),
             [&](RunField& f) {
               f.options = {"a"};
               f.default_ = raw("\"b\"");
             })},
       false,
       "C 的默认值不合法"},
      {{with(field("n", "N", "number"),
             [&](RunField& f) {
               f.minimum = 0;
               f.default_ = raw("-1");
             })},
       false,
       "N 的默认值不合法"},
      {{with(field("n", "N", "number"),
             [&](RunField& f) {
               f.minimum = 0;
               f.default_ = raw("1.50");
             })},
       false,
       ""},
      {{with(field("t", "T", "text"), [&](RunField& f) { f.default_ = raw("null"); })},
       false,
       "T 的默认值不合法"},
      // unattended runs need a default for every required input
      {{field("t", "主题", "text")}, true, "请为定时运行预设「主题」的默认值"},
      {{with(field("t", "主题", "text"), [](RunField& f) { f.optional = true; })}, true, ""},
      {{with(field("t", "主题", "text"), [&](RunField& f) { f.default_ = raw("\"x\""); })},
       true,
       ""},
      {{field("f", "附件", "file")},
       true,
       "「附件」需要在启动时选择文件，无法用于无人值守的定时运行"},
      {{with(field("f", "附件", "file"), [](RunField& f) { f.optional = true; })}, true, ""},
  };
  for (const auto& c : cases) {
    Workflow w = graph({end("e")});
    w.inputs = c.inputs;
    if (c.scheduled) w.schedule = DailySchedule{"07:30", "Asia/Shanghai"};
    EXPECT_EQ(messageOf(validateInputs(w)), c.want) << c.want;
    EXPECT_EQ(messageOf(Validate(w)), c.want) << c.want;
  }
}

TEST_F(Validation, DailySchedule) {
  struct Case {
    const char* time;
    const char* zone;
    const char* want;
  } cases[] = {
      {"00:00", "UTC", ""},
      {"23:59", "Asia/Shanghai", ""},
      {"09:00", "America/Argentina/Buenos_Aires", ""},
      {"09:00", "Etc/GMT+5", ""},
      {"09:00", "US/Pacific", ""},  // backward-compatible link names
      {"24:00", "UTC", "每日运行时间需要使用 24 小时制 HH:MM"},
      {"7:30", "UTC", "每日运行时间需要使用 24 小时制 HH:MM"},
      {"07:30:00", "UTC", "每日运行时间需要使用 24 小时制 HH:MM"},
      {"07:60", "UTC", "每日运行时间需要使用 24 小时制 HH:MM"},
      {" 07:30", "UTC", "每日运行时间需要使用 24 小时制 HH:MM"},
      {"", "UTC", "每日运行时间需要使用 24 小时制 HH:MM"},
      {"07:30", "", "请指定每日运行所用的时区"},
      {"07:30", "Local", "请指定每日运行所用的时区"},
      {"07:30", "Mars/Olympus", "无法识别每日运行所用的时区"},
      {"07:30", "asia/shanghai", "无法识别每日运行所用的时区"},
      {"07:30", "../../etc/passwd", "无法识别每日运行所用的时区"},
      {"07:30", "/etc/localtime", "无法识别每日运行所用的时区"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messageOf(DailySchedule{c.time, c.zone}.Validate()), c.want)
        << c.time << " " << c.zone;
}

TEST_F(Validation, FileNames) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"report.md", true},
      {"月报.md", true},
      {"COM10.json", true},
      {"my file_v2-final.json", true},
      {"café.json", true},
      {"e\xcc\x81t\xc3\xa9.md", true},  // combining mark
      {"٣.json", true},
      {"con1.txt", true},
      {"LPT.txt", true},
      {"", false},
      {".report.md", false},
      {"report.md.", false},
      {"con.txt", false},
      {"Com1.json", false},
      {"lpt9", false},
      {"NUL", false},
      {"aux .txt", false},
      {"prn.tar.gz", false},
      {"a/b.json", false},
      {"a\\b.json", false},
      {"a:b.json", false},
      {" report.md", false},
      {"report.md ", false},
      {"..", false},
      {"/etc", false},
      {"a\tb.md", false},
      {"a+b.md", false},
      {"₁.md", false},
      {"½.md", false},
      {"😀.md", false},
      {"a\xff.md", false},
      {"a\xe3\x80\x80"
       "b.md",
       false},  // ideographic space
  };
  for (const auto& c : cases) EXPECT_EQ(validFilename(c.name), c.ok) << c.name;
}

TEST_F(Validation, Arxiv) {
  struct Case {
    std::vector<std::string> cats;
    std::int64_t limit;
    const char* want;
  } cases[] = {
      {{"cs.AI"}, 1, ""},
      {{"cs.AI", "cs.AI", "math.CO", "hep-th", "q-bio.NC", "astro-ph.GA"}, 30, ""},
      {{}, 5, "请选择 1 至 6 个 arXiv 分类"},
      {{"a", "b", "c", "d", "e", "f", "g"}, 5, "请选择 1 至 6 个 arXiv 分类"},
      {{"cs.AI", "CS.AI"}, 5, "arXiv 分类格式无效：\"CS.AI\""},
      {{"cs.", "x"}, 0, "arXiv 分类格式无效：\"cs.\""},
      {{"cs.1x"}, 5, "arXiv 分类格式无效：\"cs.1x\""},
      {{"cs.AI.x"}, 5, "arXiv 分类格式无效：\"cs.AI.x\""},
      {{std::string(33, 'a')}, 5, "arXiv 分类格式无效：\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""},
      {{std::string(32, 'a') + "." + std::string(16, 'B')}, 5, ""},
      {{"cs.AI"}, 0, "arXiv 检索数量应为 1 至 30 篇"},
      {{"cs.AI"}, 31, "arXiv 检索数量应为 1 至 30 篇"},
      {{"cs.AI"}, -1, "arXiv 检索数量应为 1 至 30 篇"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messageOf(ValidateArxiv(c.cats, c.limit)), c.want) << c.want;
}

TEST_F(Validation, MailRecipients) {
  struct Case {
    std::string to;
    bool ok;
  } cases[] = {
      {"me@example.com", true},
      {"first.last+tag@sub.example.co", true},
      {"o'brien!#$%&*=?^_`{|}~-@example.com", true},
      {"用户@例子.中国", true},
      {"me@[192.0.2.1]", true},
      {"me@[2001:db8::1]", true},
      {"me@localhost", true},
      {"", false},
      {"me", false},
      {"@example.com", false},
      {"me@", false},
      {"Me <me@example.com>", false},
      {"<me@example.com>", false},
      {"me@example.com (home)", false},
      {"\"me\"@example.com", false},
      {" me@example.com", false},
      {"me@example.com ", false},
      {"a@b.com, c@d.com", false},
      {"me..x@example.com", false},
      {".me@example.com", false},
      {"me.@example.com", false},
      {"me@example..com", false},
      {"me@example.com.", false},
      {"me@ex ample.com", false},
      {"me@@example.com", false},
      {"me@[not-ip]", false},
      {"me@[IPv6:2001:db8::1]", false},
      // The address reader would stop at the NUL and pass what comes before it.
      {std::string("a@[1.2.3.4\0\"; x]", 16), false},
      {std::string("a@[1.2.3.4\0]", 12), false},
      {"a@[1.2.3.4 ]", false},
      {"a@[ 1.2.3.4]", false},
      {"a@[1.2.3.4\n]", false},
      {"a@[::1%eth0]", false},
      {"m\xff"
       "e@example.com",
       false},
      {std::string(64, 'a') + "@" + std::string(185, 'b') + ".com", true},   // 254 bytes
      {std::string(64, 'a') + "@" + std::string(186, 'b') + ".com", false},  // 255 bytes
  };
  for (const auto& c : cases) {
    Node n{.recipient = c.to, .kind = "send_scheduled_mail", .next = "x"};
    EXPECT_EQ(messageOf(validateNode(n)), c.ok ? "" : "请填写单个邮箱地址") << c.to;
  }
}

TEST_F(Validation, TriggerNotesFollowFirstOccurrences) {
  Workflow w = graph({
      Node{.id = "f", .kind = "fill_desktop", .next = "d"},
      Node{.id = "d", .kind = "list_downloads", .next = "m"},
      Node{.recipient = "me@example.com", .id = "m", .kind = "send_scheduled_mail", .next = "m2"},
      Node{.recipient = "you@example.com", .id = "m2", .kind = "send_scheduled_mail", .next = "h"},
      Node{.id = "h",
           .kind = "http_json",
           .url = "https://a.example.com",
           .credential = "k",
           .next = "e"},
      end("e"),
  });
  const std::string fill =
      "目标标签页须已打开。macOS "
      "桌面须解锁，且已授予辅助功能和浏览器自动化权限。运行时会切换到目标窗口。";
  const std::string fillParams = "定时参数会保存在本机，供每次触发时使用。";
  const std::string downloads =
      "首次读取下载目录可能需要 macOS 授权，请在有人操作时先确认目录访问权限。";
  const std::string cred = "启用前请在凭证管理中填写所需密钥并解锁工作区。本次启动期间可复用授权。";
  TriggerNoteMap want = {
      {"manual",
       {fill, "可在运行选项里勾选本次发信，首次使用时可能需要允许 Tarnwheel 控制 Apple Mail。"}},
      {"schedule",
       {fill, fillParams, downloads,
        "首次定时发信前，请先配置本机 Mail 发件账号，并允许 Tarnwheel 控制 "
        "Mail。可在手动运行时勾选发信进行验证，这会发出真实邮件。",
        cred}},
      {"webhook",
       {fill, downloads,
        "Webhook 运行会跳过 Apple Mail 发信步骤。若必须通过 Webhook 寄信，此节点无法完成该需求。",
        cred}},
  };
  EXPECT_EQ(TriggerNotes(w), want);
  EXPECT_EQ(json::encode(TriggerNotes(w)).substr(0, 12), R"({"manual":[")");

  EXPECT_TRUE(TriggerNotes(graph({code("a", "e"), end("e")})).empty());
  auto dir =
      TriggerNotes(graph({Node{.id = "l", .kind = "list_directory", .next = "p"},
                          Node{.id = "p", .kind = "fill_playwright", .next = "e"}, end("e")}));
  EXPECT_EQ(dir["manual"].size(), 1u);
  ASSERT_EQ(dir["schedule"].size(), 3u);
  EXPECT_EQ(dir["schedule"][0], "此步骤每次都需要在电脑上选择目录，只支持手动启动。");
  EXPECT_EQ(dir["schedule"][2], fillParams);
  // a credential on any step adds the credential note, even on a repeated kind
  auto models = TriggerNotes(
      graph({Node{.id = "a", .kind = "model_json", .prompt = "p", .credential = "m", .next = "e"},
             end("e")}));
  EXPECT_EQ(models, (TriggerNoteMap{{"schedule", {cred}}, {"webhook", {cred}}}));
}

TEST_F(Validation, CapabilitiesAreSortedAndDistinct) {
  using Cats = json::OptionalList<std::string>;
  Workflow w = graph({
      Node{.id = "1",
           .kind = "http_json",
           .url = "https://API.example.com:443/a",
           .credential = "k1",
           .next = "2"},
      Node{.id = "2",
           .kind = "http_json",
           .url = "https://api.example.com/b?x=1",
           .credential = "k2",
           .next = "3"},
      Node{.id = "3",
           .kind = "http_json",
           .url = "https://127.0.0.1/",
           .credential = "bad",
           .next = "4"},
      Node{.id = "4", .kind = "public_json", .url = "https://data.example.org:8443/x", .next = "5"},
      Node{.id = "5", .kind = "read_json", .path = "in.json", .next = "6"},
      Node{.id = "6", .kind = "write_markdown", .path = "r.md", .next = "7"},
      Node{.id = "7", .kind = "model_json", .prompt = "p", .credential = "llm", .next = "8"},
      Node{.id = "8",
           .kind = "read_arxiv",
           .categories = Cats(std::vector<std::string>{"cs.AI"}),
           .limit = 3,
           .next = "9"},
      Node{.id = "9", .kind = "fill_desktop", .next = "10"},
      Node{.id = "10", .kind = "list_downloads", .next = "11"},
      Node{.id = "11", .kind = "list_directory", .next = "12"},
      Node{.recipient = "me@example.com", .id = "12", .kind = "send_scheduled_mail", .next = "13"},
      Node{.id = "13", .kind = "write_json", .path = "in.json", .next = "e"},
      end("e"),
  });
  std::vector<std::string> want = {
      "browser:fill_desktop",
      "credential:k1",
      "credential:k2",
      "list:~/Downloads",
      "list:运行时选择的目录（仅当前层文件名和大小）",
      "mail:me@example.com",
      "model:llm",
      "network:export.arxiv.org",
      "network:https://api.example.com",
      "network:https://data.example.org:8443",
      "read:in.json",
      "write:in.json",
      "write:r.md",
  };
  EXPECT_EQ(Capabilities(w), want);
  auto none = Capabilities(graph({code("a", "e"), end("e")}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(json::encode(none), "[]");  // an empty list, never absent
}

}  // namespace
}  // namespace tw::engine
