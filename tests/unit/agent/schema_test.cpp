#include "agent/schema.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include <regex>
#include <set>

#include "agent/preview.h"
#include "engine/validate.h"
#include "local/catalog.h"

namespace tw::agent {
namespace {

using json::Tree;

const Tree& member(const Tree& t, std::string_view key) {
  const Tree* found = t.find(key);
  if (!found) {
    ADD_FAILURE() << "missing member " << key;
    static const Tree empty;
    return empty;
  }
  return *found;
}

Tree parsed(const std::string& text) {
  auto t = json::parseTree(text);
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : Tree{};
}

std::vector<std::string> keys(const Tree& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.members) out.push_back(k);
  return out;
}

std::vector<std::string> strings(const Tree& array) {
  std::vector<std::string> out;
  for (const auto& item : array.items) out.push_back(item.text);
  return out;
}

// The JSON names of a described record's members.
template <class T>
std::set<std::string> jsonNames() {
  std::set<std::string> out;
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>(
      [&](auto D) { out.insert(std::string(json::detail::jsonName(D.name))); });
  return out;
}

std::set<std::string> asSet(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

TEST(SchemaDocument, HasItsKeysInOrderAndTheFixedTexts) {
  Tree doc = parsed(SchemaDocument());
  EXPECT_FALSE(json::hasDuplicateKeys(doc));
  std::vector<std::string> want = {"credentialExample",
                                   "credentialSpec",
                                   "credentials",
                                   "designGuide",
                                   "examples",
                                   "execution",
                                   "files",
                                   "fill_desktop",
                                   "fill_playwright",
                                   "handoff",
                                   "http_json",
                                   "list_directory",
                                   "list_downloads",
                                   "mcp",
                                   "model_json",
                                   "public_json",
                                   "read_arxiv",
                                   "schedule",
                                   "schemaVersion",
                                   "send_scheduled_mail",
                                   "triggers",
                                   "workflow"};
  EXPECT_EQ(keys(doc), want);

  EXPECT_EQ(member(doc, "schemaVersion").text, "10");
  EXPECT_EQ(member(doc, "designGuide").items.size(), 11u);
  EXPECT_EQ(member(doc, "examples").items.size(), 6u);
  EXPECT_EQ(member(doc, "execution").text,
            "The first node receives the trigger input. Each next node receives the JSON result "
            "of its predecessor. A branch forwards the input unchanged, following whenTrue or "
            "whenFalse based on its boolean match field. An end returns that input. Use an "
            "acyclic graph.");
  EXPECT_EQ(member(member(doc, "triggers"), "manual").text,
            "The Run button supplies a validated object for declared inputs, otherwise null. A "
            "list_directory entry opens a local picker. Use a source node such as read_arxiv to "
            "fetch data.");
  EXPECT_EQ(member(doc, "public_json").text, "GET a public HTTPS JSON URL without credentials.");
  EXPECT_EQ(member(doc, "fill_desktop").text,
            "Same input contract as fill_playwright, using macOS Accessibility. The browser must "
            "already be open. No LLM or debugging connection needed.");
  EXPECT_EQ(member(doc, "model_json").text,
            "Call a Chat Completions model with a model credential. Only the local user supplies "
            "its provider API base URL, model and secret. Output is {input, result} with parsed "
            "JSON.");
  const Tree& mcp = member(doc, "mcp");
  EXPECT_EQ(member(mcp, "endpoint").text, "/mcp");
  EXPECT_EQ(member(mcp, "transport").text, "Streamable HTTP (stateless)");
  for (const char* version : {"2025-06-18", "2025-11-25", "2026-07-28"})
    EXPECT_NE(member(mcp, "protocol").text.find(version), std::string::npos) << version;

  // Sentences given word for word inside longer texts.
  struct Quote {
    const char* key;
    const char* sentence;
  } quotes[] = {
      {"credentials", "A saved credential and an unlocked workspace are distinct."},
      {"credentials", "Never ask the user to paste the value into chat."},
      {"http_json", "Redirects are disabled."},
      {"http_json", "Secrets cannot be referenced from code."},
      {"schedule", "A missed minute is skipped."},
  };
  for (const auto& q : quotes)
    EXPECT_NE(member(doc, q.key).text.find(q.sentence), std::string::npos) << q.sentence;
  EXPECT_NE(member(member(doc, "triggers"), "webhook")
                .text.find("A JSON POST body becomes the first node's input."),
            std::string::npos);
  const auto guide = strings(member(doc, "designGuide"));
  const char* guideQuotes[] = {
      "Preserve the behavior the user relies on for each trigger.",
      "a saved draft or successful manual run does not verify unattended delivery.",
      "A skipped effect does not fulfill the task.",
      "Do not silently drop the effect or promise an unsupported integration.",
      "Interpret the request as a reusable tool.",
      "Do not expose every possible setting.",
      "Credentials belong in credential slots.",
      "If behavior is clear, draft directly.",
      "Submit only the chosen definition with save_workflow_draft.",
      "Tell the user what they will see when they press Run.",
  };
  for (const char* q : guideQuotes) {
    EXPECT_TRUE(std::ranges::any_of(guide, [&](const std::string& g) {
      return g.find(q) != std::string::npos;
    })) << q;
  }
}

TEST(SchemaDocument, EmbedsTheSchemasAndExamplesAsEncoded) {
  Tree doc = parsed(SchemaDocument());
  EXPECT_EQ(json::write(member(doc, "workflow")), WorkflowSchema().text);
  EXPECT_EQ(json::write(member(doc, "credentialSpec")), CredentialSpecSchema().text);
  EXPECT_EQ(json::write(member(doc, "examples")), json::encode(Examples()));
  // Every example writes its description, empty or not.
  for (const auto& example : member(doc, "examples").items)
    EXPECT_NE(example.find("description"), nullptr);
  const Tree& credential = member(doc, "credentialExample");
  EXPECT_EQ(keys(credential),
            (std::vector<std::string>{"ensure_credential", "save_workflow_draft"}));
  EXPECT_EQ(json::write(member(credential, "save_workflow_draft")),
            engine::encodeWorkflow(CredentialExampleDraft()));
  EXPECT_EQ(member(member(credential, "ensure_credential"), "id").text,
            CredentialExampleDraft().nodes.front().credential);
  // The document is the same text every time.
  EXPECT_EQ(&SchemaDocument(), &SchemaDocument());

  std::vector<std::string> ids;
  for (const auto& e : Examples()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"copy-inventory", "stock-webhook", "arxiv-papers",
                                           "folder-files", "rank-files", "read-chosen-json"}));
}

// Every working example, and the credential example's draft, is a valid draft that previews.
TEST(SchemaDocument, EveryExamplePassesValidationAndPreview) {
  std::vector<engine::Workflow> all = Examples();
  all.push_back(CredentialExampleDraft());
  for (const auto& w : all) {
    auto valid = engine::Validate(w);
    EXPECT_TRUE(valid) << w.id << ": " << valid.error().message();
    auto draft = local::ValidateDraftDefinition(w);
    EXPECT_TRUE(draft) << w.id << ": " << draft.error().message();
    auto preview = Preview(w);
    EXPECT_TRUE(preview) << w.id << ": " << preview.error().message();
    // The example reads back through the same decoder a draft request uses.
    auto back = engine::decodeWorkflow(engine::encodeWorkflow(w), {.refuseUnknown = true});
    ASSERT_TRUE(back) << w.id;
    EXPECT_EQ(engine::encodeWorkflow(*back), engine::encodeWorkflow(w));
  }
}

// The JSON Schemas name exactly the members the records have.
TEST(WorkflowSchema, PropertiesAreTheDefinitionsMembers) {
  Tree schema = parsed(WorkflowSchema().text);
  EXPECT_EQ(member(schema, "additionalProperties").kind, Tree::Kind::Bool);
  EXPECT_FALSE(member(schema, "additionalProperties").boolean);
  EXPECT_EQ(asSet(keys(member(schema, "properties"))), jsonNames<engine::Workflow>());
  EXPECT_EQ(strings(member(schema, "required")),
            (std::vector<std::string>{"id", "name", "nodes", "trigger"}));

  const Tree& props = member(schema, "properties");
  const Tree& input = member(member(props, "inputs"), "items");
  EXPECT_EQ(asSet(keys(member(input, "properties"))), jsonNames<engine::RunField>());
  EXPECT_EQ(strings(member(input, "required")), (std::vector<std::string>{"key", "label", "type"}));
  const Tree& node = member(member(props, "nodes"), "items");
  EXPECT_EQ(asSet(keys(member(node, "properties"))), jsonNames<engine::Node>());
  EXPECT_EQ(strings(member(node, "required")), (std::vector<std::string>{"id", "name", "kind"}));
  EXPECT_EQ(asSet(keys(member(member(props, "schedule"), "properties"))),
            jsonNames<engine::DailySchedule>());
  for (const Tree* object :
       std::initializer_list<const Tree*>{&schema, &input, &node, &member(props, "schedule")})
    EXPECT_FALSE(member(*object, "additionalProperties").boolean);
}

engine::Workflow minimal() {
  engine::Workflow w;
  w.id = "wf";
  w.name = "名称";
  w.trigger = "manual";
  w.nodes = {engine::Node{.id = "done", .name = "完成", .kind = "end"}};
  return w;
}

// The enumerations are what the validator accepts.
TEST(WorkflowSchema, EnumerationsMatchTheValidator) {
  Tree schema = parsed(WorkflowSchema().text);
  const Tree& props = member(schema, "properties");
  const Tree& nodeProps = member(member(member(props, "nodes"), "items"), "properties");

  using namespace engine;
  const std::set<std::string> engineKinds = {std::string(kKindReadJSON),
                                             std::string(kKindListDirectory),
                                             std::string(kKindListDownloads),
                                             std::string(kKindReadArxiv),
                                             std::string(kKindHTTPJSON),
                                             std::string(kKindPublicJSON),
                                             std::string(kKindModelJSON),
                                             std::string(kKindCode),
                                             std::string(kKindBranch),
                                             std::string(kKindWriteJSON),
                                             std::string(kKindWriteMarkdown),
                                             std::string(kKindSendScheduledMail),
                                             std::string(kKindFillPlaywright),
                                             std::string(kKindFillDesktop),
                                             std::string(kKindEnd)};
  const auto kinds = strings(member(member(nodeProps, "kind"), "enum"));
  EXPECT_EQ(kinds.size(), 15u);
  EXPECT_EQ(asSet(kinds), engineKinds);
  for (const auto& kind : kinds) {
    auto st = validateNode(Node{.id = "n", .kind = kind});
    EXPECT_TRUE(st || st.error().message().find("未知节点类型") == std::string::npos) << kind;
  }
  EXPECT_FALSE(validateNode(Node{.id = "n", .kind = "shell"}));

  const Tree& inputProps = member(member(member(props, "inputs"), "items"), "properties");
  for (const auto& type : strings(member(member(inputProps, "type"), "enum"))) {
    Workflow w = minimal();
    w.inputs = {RunField{.key = "k", .label = "K", .type = type, .optional = true}};
    if (type == kFieldChoice) w.inputs[0].options = {"a"};
    EXPECT_TRUE(Validate(w)) << type;
  }
  {
    Workflow w = minimal();
    w.inputs = {RunField{.key = "k", .label = "K", .type = "date"}};
    EXPECT_FALSE(Validate(w));
  }
  for (const auto& readAs : strings(member(member(inputProps, "readAs"), "enum"))) {
    Workflow w = minimal();
    w.inputs = {RunField{.key = "f", .label = "F", .type = "file", .readAs = readAs}};
    EXPECT_TRUE(Validate(w)) << readAs;
  }

  for (const auto& trigger : strings(member(member(props, "trigger"), "enum"))) {
    Workflow w = minimal();
    w.trigger = trigger;
    EXPECT_TRUE(local::ValidateDraftDefinition(w)) << trigger;
  }
  Workflow scheduleTrigger = minimal();
  scheduleTrigger.trigger = "schedule";
  EXPECT_FALSE(local::ValidateDraftDefinition(scheduleTrigger));

  Workflow empty = minimal();
  empty.nodes.clear();
  EXPECT_EQ(member(member(props, "nodes"), "minItems").text, "1");
  EXPECT_FALSE(Validate(empty));
}

bool matches(const std::string& pattern, const std::string& s) {
  return std::regex_search(s, std::regex(pattern, std::regex::ECMAScript));
}

// Patterns and bounds agree with the validator on the values either side of each limit.
TEST(WorkflowSchema, PatternsAndBoundsMatchTheValidator) {
  Tree schema = parsed(WorkflowSchema().text);
  const Tree& props = member(schema, "properties");
  const Tree& nodeProps = member(member(member(props, "nodes"), "items"), "properties");
  const Tree& inputProps = member(member(member(props, "inputs"), "items"), "properties");

  const std::string idPattern = member(member(props, "id"), "pattern").text;
  EXPECT_EQ(member(member(nodeProps, "credential"), "pattern").text, idPattern);
  EXPECT_EQ(
      member(member(parsed(CredentialSpecSchema().text), "properties"), "id").find("pattern")->text,
      idPattern);
  for (std::string id : {"a", "A9_-", "9", "_a", "-a", "a b", "a.b", "é", "", "a\n"})
    EXPECT_EQ(matches(idPattern, id), engine::validID(id)) << id;
  EXPECT_EQ(matches(idPattern, std::string(96, 'a')), engine::validID(std::string(96, 'a')));
  EXPECT_EQ(matches(idPattern, std::string(97, 'a')), engine::validID(std::string(97, 'a')));

  const std::string keyPattern = member(member(inputProps, "key"), "pattern").text;
  for (std::string key : {"a", "aB_9", "9a", "_a", "a-b", "", "键"})
    EXPECT_EQ(matches(keyPattern, key), engine::validFieldKey(key)) << key;

  const Tree& time = member(member(member(props, "schedule"), "properties"), "time");
  for (std::string t : {"00:00", "09:00", "23:59", "24:00", "7:30", "07:30:00", "12:60", "1230"})
    EXPECT_EQ(matches(member(time, "pattern").text, t),
              static_cast<bool>(engine::ValidateSchedule(t, "Asia/Shanghai")))
        << t;

  const Tree& categories = member(nodeProps, "categories");
  const std::string catPattern = member(member(categories, "items"), "pattern").text;
  for (std::string c :
       std::vector<std::string>{"cs.AI", "cs", "math-ph", "q-bio.NC", "CS.AI", "cs.", "cs.1a",
                                "1cs", std::string(32, 'a'), std::string(33, 'a'),
                                "cs." + std::string(16, 'A'), "cs." + std::string(17, 'A')})
    EXPECT_EQ(matches(catPattern, c), static_cast<bool>(engine::ValidateArxiv({c}, 1))) << c;
  const int minItems = std::stoi(member(categories, "minItems").text);
  const int maxItems = std::stoi(member(categories, "maxItems").text);
  for (int n : {minItems - 1, minItems, maxItems, maxItems + 1}) {
    bool inSchema = n >= minItems && n <= maxItems;
    EXPECT_EQ(inSchema, static_cast<bool>(engine::ValidateArxiv(
                            std::vector<std::string>(static_cast<std::size_t>(n), "cs.AI"), 1)))
        << n;
  }
  const Tree& limit = member(nodeProps, "limit");
  EXPECT_EQ(member(limit, "type").text, "integer");
  const int lo = std::stoi(member(limit, "minimum").text);
  const int hi = std::stoi(member(limit, "maximum").text);
  for (int n : {lo - 1, lo, hi, hi + 1})
    EXPECT_EQ(n >= lo && n <= hi, static_cast<bool>(engine::ValidateArxiv({"cs.AI"}, n))) << n;
}

TEST(CredentialSpecSchema, DeclaresTheRequiredMembersAndSchemes) {
  Tree schema = parsed(CredentialSpecSchema().text);
  EXPECT_FALSE(member(schema, "additionalProperties").boolean);
  EXPECT_EQ(strings(member(schema, "required")),
            (std::vector<std::string>{"id", "name", "origin", "header", "scheme"}));
  EXPECT_EQ(
      keys(member(schema, "properties")),
      (std::vector<std::string>{"id", "name", "origin", "baseURL", "model", "header", "scheme"}));
  EXPECT_EQ(strings(member(member(member(schema, "properties"), "scheme"), "enum")),
            (std::vector<std::string>{"bearer", "raw", "model"}));
  // The example declaration only uses declared members and all the required ones.
  Tree example = parsed(CredentialExampleSpec().text);
  auto declared = asSet(keys(member(schema, "properties")));
  for (const auto& k : keys(example)) EXPECT_TRUE(declared.contains(k)) << k;
  for (const auto& k : strings(member(schema, "required")))
    EXPECT_NE(example.find(k), nullptr) << k;
}

}  // namespace
}  // namespace tw::agent
