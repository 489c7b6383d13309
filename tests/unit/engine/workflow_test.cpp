#include <gtest/gtest.h>

#include "engine/workflow.h"

namespace tw::engine {
namespace {

// Every key of every record, in the order the records are written.
constexpr std::string_view kFull =
    R"({"inputs":[)"
    R"({"key":"topic","label":"主题","type":"text","help":"h","optional":true,"default":"a\u003cb"},)"
    R"({"key":"n","label":"N","type":"number","minimum":0,"maximum":1.5,"default":1.50},)"
    R"({"key":"f","label":"F","type":"file","accept":[".pdf","image/*"],"readAs":"text"},)"
    R"({"key":"c","label":"C","type":"choice","options":["x","y"],"default":{"k":[1.0,2e3]}}],)"
    R"("tags":["daily"],"schedule":{"time":"09:00","timezone":"Asia/Shanghai"},)"
    R"("id":"wf-1","name":"日报","description":"","nodes":[)"
    R"({"id":"a","name":"A","kind":"read_arxiv","categories":["cs.AI"],"limit":5,"next":"b"},)"
    R"({"recipient":"me@example.com","id":"b","name":"","kind":"send_scheduled_mail","next":"c"},)"
    R"({"id":"c","name":"","kind":"http_json","url":"https://api.example.com/x","credential":"k1","next":"d"},)"
    R"({"id":"d","name":"","kind":"model_json","prompt":"p","credential":"m","next":"e"},)"
    R"({"id":"e","name":"","kind":"code","code":"function run(i){return i}","next":"g"},)"
    R"({"id":"g","name":"","kind":"branch","whenTrue":"h","whenFalse":"h"},)"
    R"({"id":"h","name":"","kind":"write_markdown","path":"r.md","next":"z"},)"
    R"({"id":"z","name":"","kind":"end"}],"trigger":"manual"})";

TEST(Workflow, JsonRoundTripKeepsKeyOrderLexemesAndPresence) {
  auto w = decodeWorkflow(kFull);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(encodeWorkflow(*w), kFull);

  ASSERT_EQ(w->inputs.size(), 4u);
  EXPECT_EQ(w->inputs[1].minimum, 0.0);  // zero is a present bound
  EXPECT_FALSE(w->inputs[0].minimum.has_value());
  EXPECT_EQ(w->inputs[1].default_.text, "1.50");
  EXPECT_EQ(w->nodes[0].categories, std::vector<std::string>{"cs.AI"});
  EXPECT_FALSE(w->nodes[1].categories.has_value());

  // Reading is lenient (white space, letter case, unknown keys, zero values) and writing is
  // canonical: empty optional keys dropped, always-written keys kept even when empty.
  auto loose = decodeWorkflow(R"({ "Trigger" : "webhook", "NODES" : [ {"ID":"s","Kind":"code",
      "limit":0, "categories":[], "next":"", "extra":1, "inputs": null} ],
      "inputs":[{"key":"k","label":"L","type":"number","minimum":-0,"default": [ 1.50 , true ],
      "accept":[],"optional":false}], "unknown": {"deep":[1]}, "schedule": null })");
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_TRUE(loose->nodes[0].categories.has_value());  // explicit [] counts as given...
  EXPECT_TRUE(loose->nodes[0].categories->empty());
  EXPECT_EQ(
      encodeWorkflow(*loose),  // ...but an empty list is not written
      R"({"inputs":[{"key":"k","label":"L","type":"number","minimum":-0,"default":[1.50,true]}],)"
      R"("id":"","name":"","description":"","nodes":[{"id":"s","name":"","kind":"code"}],)"
      R"("trigger":"webhook"})");

  EXPECT_EQ(encodeWorkflow(Workflow{}),
            R"({"id":"","name":"","description":"","nodes":[],"trigger":""})");

  // A null categories list is missing, like no key at all.
  auto nulls = decodeWorkflow(R"({"nodes":[{"categories":null}]})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->nodes[0].categories.has_value());
}

TEST(Workflow, DecodeRefusesWrongTypesAndUnknownKeysOnRequest) {
  for (const char* bad : {R"({"nodes":{}})", R"({"nodes":[{"limit":1.5}]})",
                          R"({"inputs":[{"optional":"yes"}]})", R"({"id":1})", R"([])", "{"})
    EXPECT_FALSE(decodeWorkflow(bad)) << bad;
  EXPECT_TRUE(decodeWorkflow(R"({"id":"a","x":1})"));
  EXPECT_FALSE(decodeWorkflow(R"({"id":"a","x":1})", {.refuseUnknown = true}));
  EXPECT_FALSE(decodeWorkflow(R"({"nodes":[{"x":1}]})", {.refuseUnknown = true}));
}

TEST(Workflow, ModelSettingsJson) {
  ModelSettings m;
  ASSERT_TRUE(
      json::decode(R"({"baseurl":"https://api.example.com/v1","model":"m","secret":"s"})", m));
  EXPECT_EQ(m.baseURL, "https://api.example.com/v1");
  EXPECT_EQ(json::encode(m),
            R"({"baseURL":"https://api.example.com/v1","model":"m","secret":"s"})");
}

}  // namespace
}  // namespace tw::engine
