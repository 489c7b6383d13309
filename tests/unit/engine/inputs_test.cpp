#include <gtest/gtest.h>

#include "engine/inputs.h"

namespace tw::engine {
namespace {

json::RawJson raw(std::string_view text) {
  return *json::RawJson::from(text);
}

RunField field(std::string key, std::string label, std::string type) {
  return RunField{.key = std::move(key), .label = std::move(label), .type = std::move(type)};
}

TEST(Inputs, AcceptedValuesByType) {
  RunField text = field("t", "T", "text");
  RunField multi = field("m", "M", "multiline");
  RunField choice = field("c", "C", "choice");
  choice.options = {"a", "B"};
  RunField number = field("n", "N", "number");
  number.minimum = 0;
  number.maximum = 10;
  RunField open = field("o", "O", "number");
  RunField flag = field("b", "B", "boolean");
  RunField file = field("f", "F", "file");
  struct Case {
    const RunField* f;
    const char* value;
    bool ok;
  } cases[] = {
      {&text, R"("hello")", true},
      {&text, R"("  \t\n")", false},
      {&text, R"("\u3000")", false},
      {&text, "5", false},
      {&text, "null", false},
      {&text, "", false},
      {&text, R"("x)", false},
      {&multi, R"("a\nb")", true},
      {&multi, R"(" ")", false},
      {&choice, R"("a")", true},
      {&choice, R"("b")", false},
      {&choice, R"("a ")", false},
      {&choice, R"(["a"])", false},
      {&number, "5", true},
      {&number, "5.0", true},
      {&number, "0", true},
      {&number, "-0", true},
      {&number, "10", true},
      {&number, "10.000001", false},
      {&number, "-1e-9", false},
      {&number, R"("5")", false},
      {&number, "1e400", false},
      {&number, "1e-400", true},
      {&open, "-1e300", true},
      {&flag, "true", true},
      {&flag, "false", true},
      {&flag, R"("true")", false},
      {&flag, "0", false},
      {&file, R"({"name":"a"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepts(*c.f, c.value), c.ok) << c.f->type << " " << c.value;
}

TEST(Inputs, ResolutionFillsDefaultsAndRefusesUndeclaredKeys) {
  Workflow w;
  RunField topic = field("topic", "主题", "text");
  RunField count = field("count", "数量", "number");
  count.default_ = raw("1.50");
  RunField note = field("note", "备注", "text");
  note.optional = true;
  RunField mode = field("mode", "模式", "choice");
  mode.options = {"fast", "slow"};
  mode.optional = true;
  mode.default_ = raw(R"("slow")");
  w.inputs = {topic, count, note, mode};

  auto got = ResolveInputs(w, {{"topic", raw(R"( "AI" )")}});
  ASSERT_TRUE(got) << got.error().message();
  InputValues want = {
      {"topic", raw(R"("AI")")}, {"count", raw("1.50")}, {"mode", raw(R"("slow")")}};
  EXPECT_EQ(*got, want);  // the optional field without default has no key; 1.50 stays 1.50

  struct Case {
    InputValues given;
    const char* want;
  } cases[] = {
      {{}, "请为「主题」提供有效的值"},
      {{{"topic", raw(R"("   ")")}}, "请为「主题」提供有效的值"},
      {{{"topic", raw(R"("x")")}, {"note", raw("null")}}, "请为「备注」提供有效的值"},
      {{{"topic", raw(R"("x")")}, {"count", raw(R"("5")")}}, "请为「数量」提供有效的值"},
      {{{"topic", raw(R"("x")")}, {"mode", raw(R"("medium")")}}, "请为「模式」提供有效的值"},
      {{{"topic", raw(R"("x")")}, {"Topic", raw(R"("y")")}}, "未声明的运行参数 \"Topic\""},
      {{{"topic", raw(R"("x")")}, {"a\nb", raw("1")}}, "未声明的运行参数 \"a\\nb\""},
  };
  for (const auto& c : cases) {
    auto r = ResolveInputs(w, c.given);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto given =
      ResolveInputs(w, {{"topic", raw(R"("x")")}, {"count", raw("5.0")}, {"note", raw(R"("n")")}});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->at("count").text, "5.0");
  EXPECT_EQ(given->at("note").text, R"("n")");
}

// Compact file object JSON; the data goes in as written (test data needs no escapes).
json::RawJson fileValue(std::string_view name, std::string_view mediaType, std::string_view data) {
  return json::RawJson{R"({"name":)" + json::quote(name) + R"(,"mediaType":)" +
                       json::quote(mediaType) + R"(,"dataBase64":")" + std::string(data) + "\"}"};
}

TEST(Inputs, FileResolution) {
  RunField any = field("f", "F", "file");
  RunField pdf = field("f", "F", "file");
  pdf.accept = {".pdf"};
  RunField images = field("f", "F", "file");
  images.accept = {"image/*", ".PNG"};
  RunField text = field("f", "F", "file");
  text.readAs = "text";
  struct Case {
    const RunField* f;
    json::RawJson value;
    const char* want;  // resolved JSON, or the error message
    bool ok;
  } cases[] = {
      {&any, fileValue("a.bin", "", "aGk="),
       R"({"dataBase64":"aGk=","mediaType":"application/octet-stream","name":"a.bin","sizeBytes":2})",
       true},
      {&pdf, fileValue("report.PDF", "", "JVBERg=="),
       R"({"dataBase64":"JVBERg==","mediaType":"application/pdf","name":"report.PDF","sizeBytes":4})",
       true},
      {&pdf, fileValue("report.pdf", "application/octet-stream", ""),
       R"({"dataBase64":"","mediaType":"application/pdf","name":"report.pdf","sizeBytes":0})",
       true},
      {&images, fileValue("photo", "IMAGE/PNG", "AA=="),
       R"({"dataBase64":"AA==","mediaType":"image/png","name":"photo","sizeBytes":1})", true},
      {&images, fileValue("x.png", "application/x-thing", "AA=="), nullptr,
       true},  // extension entry
      {&text, fileValue("n.md", "", "77u/"),
       R"({"mediaType":"text/markdown","name":"n.md","sizeBytes":3,"text":""})", true},
      {&text, fileValue("n.txt", "text/plain", "77u/PGI+"),
       R"({"mediaType":"text/plain","name":"n.txt","sizeBytes":6,"text":"\u003cb\u003e"})", true},
      {&any, json::RawJson{R"({"NAME":"a.json","dataBase64":"e30=\r\n"})"},
       R"({"dataBase64":"e30=\r\n","mediaType":"application/json","name":"a.json","sizeBytes":2})",
       true},
      // refusals
      {&any, json::RawJson{R"({"name":"a","dataBase64":"","size":1})"},
       "请提供含文件名和内容的文件", false},
      {&any, json::RawJson{R"({"name":"a"})"}, "请提供含文件名和内容的文件", false},
      {&any, json::RawJson{R"({"name":"a","dataBase64":null})"}, "请提供含文件名和内容的文件",
       false},
      {&any, json::RawJson{R"({"name":" ","dataBase64":""})"}, "请提供含文件名和内容的文件", false},
      {&any, json::RawJson{R"({"name":"a/b","dataBase64":""})"}, "请提供含文件名和内容的文件",
       false},
      {&any, json::RawJson{R"({"name":"a\\b","dataBase64":""})"}, "请提供含文件名和内容的文件",
       false},
      {&any, json::RawJson{R"({"name":"a\u0000b","dataBase64":""})"}, "请提供含文件名和内容的文件",
       false},
      {&any, json::RawJson{R"({"name":5,"dataBase64":""})"}, "请提供含文件名和内容的文件", false},
      {&any, json::RawJson{R"("a.txt")"}, "请提供含文件名和内容的文件", false},
      {&any, json::RawJson{"null"}, "请提供含文件名和内容的文件", false},
      {&any, json::RawJson{""}, "请提供含文件名和内容的文件", false},
      {&pdf, fileValue("a.png", "image/png", ""), "请选择符合类型的文件（.pdf）", false},
      {&images, fileValue("a.gif", "image", ""), "请选择符合类型的文件（image/*、.PNG）", false},
      {&any, fileValue("a.txt", "text/*", ""), "请选择符合类型的文件（）", false},
      {&any, fileValue("a.txt", "text/plain; charset=utf-8", ""), "请选择符合类型的文件（）",
       false},
      {&any, fileValue("a", "", "aGk"), "文件内容的 Base64 编码无效", false},   // no padding
      {&any, fileValue("a", "", "aGl="), "文件内容的 Base64 编码无效", false},  // trailing bits
      {&any, fileValue("a", "", "aG k="), "文件内容的 Base64 编码无效", false},
      {&any, fileValue("a", "", "aGk=aGk="), "文件内容的 Base64 编码无效", false},
      {&any, fileValue("a", "", "aGk-"), "文件内容的 Base64 编码无效", false},  // URL alphabet
      {&text, fileValue("a.txt", "", "/w=="), "请选择 UTF-8 编码的文本文件", false},
  };
  for (const auto& c : cases) {
    auto r = resolveFile(*c.f, c.value.text, kFileBudget);
    if (c.ok) {
      ASSERT_TRUE(r) << c.value.text << ": " << r.error().message();
      if (c.want) {
        EXPECT_EQ(r->value.text, c.want) << c.value.text;
      }
    } else {
      ASSERT_FALSE(r) << c.value.text;
      EXPECT_EQ(r.error().message(), c.want) << c.value.text;
    }
  }
}

TEST(Inputs, FileBudgetIsSharedAndCheckedBeforeDecoding) {
  const std::string tenMiB((10u << 20) / 3 * 4, 'A');  // 10 MiB less a byte or two of zeros
  Workflow w;
  w.inputs = {field("first", "第一份", "file"), field("second", "第二份", "file")};
  auto r = ResolveInputs(w, {{"first", (fileValue("a.bin", "", tenMiB))},
                             {"second", (fileValue("b.bin", "", tenMiB))}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "「第二份」：所选文件合计超过 16 MiB");

  // One file alone fits.
  auto one = ResolveInputs(w, {{"first", (fileValue("a.bin", "", tenMiB))},
                               {"second", (fileValue("b.bin", "", "AAAA"))}});
  ASSERT_TRUE(one) << one.error().message();

  // Too long to fit is refused on its length, before the (invalid) Base64 is ever decoded.
  std::string big(kFileBudget / 3 * 4 + 8, '*');
  auto over = resolveFile(field("f", "F", "file"), fileValue("x", "", big).text, kFileBudget);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "所选文件合计超过 16 MiB");
  // Exactly the budget passes; one byte more does not.
  auto exact = resolveFile(field("f", "F", "file"), fileValue("x", "", "AAAA").text, 3);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size, 3u);
  auto oneMore = resolveFile(field("f", "F", "file"), fileValue("x", "", "AAAA").text, 2);
  ASSERT_FALSE(oneMore);
  EXPECT_EQ(oneMore.error().message(), "所选文件合计超过 16 MiB");
}

TEST(Inputs, StrictBase64) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGVsbG8=", "hello"},
      {"aGVsbA==", "hell"},
      {"aG\r\nVs\nbA==\n", "hell"},
      {"+/8=", "\xfb\xff"},
      {"aGk", nullptr},
      {"aGk==", nullptr},
      {"a===", nullptr},
      {"====", nullptr},
      {"aGVsbB==", nullptr},
      {"aA=a", nullptr},
      {"aGk=\n=", nullptr},
      {" aGk=", nullptr},
      {"aGk=\t", nullptr},
  };
  for (const auto& c : cases) {
    auto r = decodeBase64Strict(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
  // The encoder writes the canonical form the strict decoder reads back.
  const std::pair<std::string, std::string> encoded[] = {
      {"", ""}, {"h", "aA=="}, {"hi", "aGk="}, {"hel", "aGVs"}, {"\xfb\xff", "+/8="}};
  for (const auto& [raw, text] : encoded) {
    EXPECT_EQ(encodeBase64(raw), text);
    EXPECT_EQ(decodeBase64Strict(text).value(), raw);
  }
}

TEST(Inputs, MatchingFiles) {
  struct Case {
    std::vector<std::string> accept;
    const char* name;
    const char* type;
    bool ok;
  } cases[] = {
      {{}, "anything", "application/octet-stream", true},
      {{".pdf"}, "A.PDF", "application/pdf", true},
      {{".PDF"}, "a.pdf", "application/octet-stream", true},
      {{".tar.gz"}, "x.tar.gz", "application/gzip", true},
      {{".pdf"}, "pdf", "application/pdf", false},
      {{"image/*"}, "p", "image/png", true},
      {{"image/*"}, "p", "image", false},
      {{"image/*"}, "p", "imagex/png", false},
      {{"Image/PNG"}, "p", "image/png", true},
      {{"text/plain", ".md"}, "a.md", "text/markdown", true},
      {{"text/plain"}, "a.md", "text/markdown", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchesFile(c.accept, c.name, c.type), c.ok) << c.name << " " << c.type;
  EXPECT_EQ(mediaTypeByExtension(".pdf"), "application/pdf");
  EXPECT_EQ(mediaTypeByExtension(".PDF"), "");  // callers lower the extension
  EXPECT_EQ(mediaTypeByExtension(".nope"), "");
}

}  // namespace
}  // namespace tw::engine
