#include <gtest/gtest.h>

#include "agent/mcp/validate.h"
#include "agent/schema.h"

namespace tw::agent::mcp {
namespace {

json::Tree tree(std::string_view text) {
  auto t = json::parseTree(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : json::Tree{};
}

// "" when the value fits, else the fault message.
std::string check(std::string_view schema, std::string_view value) {
  Status st = validateValue(tree(schema), tree(value));
  return st ? "" : st.error().message();
}

TEST(McpValidate, Keywords) {
  struct Case {
    const char* schema;
    const char* value;
    const char* fault;  // "" when accepted
  } cases[] = {
      {R"({"type":"string"})", R"("a")", ""},
      {R"({"type":"string"})", "1", "/: expected string, got integer"},
      {R"({"type":"integer"})", "2", ""},
      {R"({"type":"integer"})", "2.0", ""},
      {R"({"type":"integer"})", "2.5", "/: expected integer, got number"},
      {R"({"type":"number"})", "2.5", ""},
      {R"({"type":["string","number","boolean"]})", "true", ""},
      {R"({"type":["string","number","boolean"]})", "null",
       "/: expected string or number or boolean, got null"},
      {R"({"enum":["a","b"]})", R"("b")", ""},
      {R"({"enum":["a","b"]})", R"("c")", R"(/: must be one of "a", "b")"},
      {R"({"enum":[1]})", "1.0", ""},
      {R"({"minLength":2,"maxLength":3})", R"("文件")", ""},  // code points, not bytes
      {R"({"minLength":2})", R"("文")", "/: must have at least 2 characters"},
      {R"({"maxLength":3})", R"("文件名字")", "/: must have at most 3 characters"},
      {R"({"minimum":1,"maximum":30})", "30", ""},
      {R"({"minimum":1})", "0", "/: must be at least 1"},
      {R"({"maximum":30})", "31", "/: must be at most 30"},
      {R"({"minItems":1,"maxItems":2})", "[1]", ""},
      {R"({"minItems":1})", "[]", "/: must have at least 1 items"},
      {R"({"maxItems":1})", "[1,2]", "/: must have at most 1 items"},
      {R"({"uniqueItems":true})", R"(["a","b"])", ""},
      {R"({"uniqueItems":true})", R"(["a","b","a"])", "/2: repeats item 0; items must be unique"},
      {R"({"items":{"type":"string"}})", R"(["a",1])", "/1: expected string, got integer"},
      {R"({"type":"object","required":["id"]})", "{}", R"(/: missing required property "id")"},
      {R"({"type":"object","properties":{"a":{}},"additionalProperties":false})", R"({"a":1})", ""},
      {R"({"type":"object","properties":{"a":{}},"additionalProperties":false})",
       R"({"a":1,"b/c":2})", "/b~1c: property is not allowed"},
      {R"({"properties":{"n":{"properties":{"k":{"pattern":"^[a-z]+$"}}}}})",
       R"({"n":{"k":"abc"}})", ""},
      {R"({"properties":{"n":{"properties":{"k":{"pattern":"^[a-z]+$"}}}}})",
       R"({"n":{"k":"aBc"}})", "/n/k: must match the pattern ^[a-z]+$"},
      // annotations check nothing
      {R"({"title":"t","description":"d","default":5})", R"("x")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.schema, c.value), c.fault) << c.schema << " " << c.value;
}

TEST(McpValidate, Patterns) {
  struct Case {
    const char* pattern;
    std::string text;
    bool match;
  } cases[] = {
      {"^[A-Za-z0-9][A-Za-z0-9_-]{0,95}$", "stock-webhook", true},
      {"^[A-Za-z0-9][A-Za-z0-9_-]{0,95}$", "-x", false},
      {"^[A-Za-z0-9][A-Za-z0-9_-]{0,95}$", std::string(96, 'a'), true},
      {"^[A-Za-z0-9][A-Za-z0-9_-]{0,95}$", std::string(97, 'a'), false},
      {"^[A-Za-z0-9][A-Za-z0-9_-]{0,95}$", "", false},
      {"^([01][0-9]|2[0-3]):[0-5][0-9]$", "09:00", true},
      {"^([01][0-9]|2[0-3]):[0-5][0-9]$", "23:59", true},
      {"^([01][0-9]|2[0-3]):[0-5][0-9]$", "24:00", false},
      {"^([01][0-9]|2[0-3]):[0-5][0-9]$", "9:00", false},
      {"^[a-z][a-z0-9-]{0,31}([.][A-Za-z][A-Za-z0-9-]{0,15})?$", "cs.AI", true},
      {"^[a-z][a-z0-9-]{0,31}([.][A-Za-z][A-Za-z0-9-]{0,15})?$", "math", true},
      {"^[a-z][a-z0-9-]{0,31}([.][A-Za-z][A-Za-z0-9-]{0,15})?$", "cs.", false},
      {"^[a-zA-Z][a-zA-Z0-9_]*$", "key_1", true},
      {"^[a-zA-Z][a-zA-Z0-9_]*$", "1key", false},
      // long input: matched state set by state set, no recursion over the text
      {"^[a-zA-Z][a-zA-Z0-9_]*$", std::string(2 * 1024 * 1024, 'a'), true},
      {"^[a-zA-Z][a-zA-Z0-9_]*$", std::string(2 * 1024 * 1024, 'a') + "!", false},
      {"b+", "aabbc", true},  // unanchored: found anywhere
      {"^a.c$", "a文c", true},
      {"^x?$", "", true},
  };
  for (const auto& c : cases) {
    auto m = matchPattern(c.pattern, c.text);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(*m, c.match) << c.pattern << " " << c.text.substr(0, 40);
  }
  EXPECT_FALSE(matchPattern("^(a$", "a"));
  EXPECT_FALSE(matchPattern("^\\p{L}$", "a"));
}

// The input schemas the tools use are the design schema's: every working example fits them.
TEST(McpValidate, SchemaExamplesFit) {
  for (const auto& w : Examples()) {
    EXPECT_EQ(check(WorkflowSchema().text, json::encode(w)), "") << w.id;
  }
  EXPECT_EQ(check(WorkflowSchema().text, json::encode(CredentialExampleDraft())), "");
  EXPECT_EQ(check(CredentialSpecSchema().text, CredentialExampleSpec().text), "");
  EXPECT_EQ(check(WorkflowSchema().text,
                  R"({"id":"x","name":"n","trigger":"manual","nodes":[{"id":"a","name":"a","kind":"end","limit":0}]})"),
            "/nodes/0/limit: must be at least 1");
}

}  // namespace
}  // namespace tw::agent::mcp
