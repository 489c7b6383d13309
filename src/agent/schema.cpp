// The design schema document.
#include "agent/schema.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace tw::agent {
namespace {

using engine::Node;
using engine::RunField;
using engine::Workflow;

// Our own fixed texts: failing to read one back is a programming error caught by the tests.
json::RawJson fixed(std::string_view text) {
  auto raw = json::RawJson::from(text);
  if (!raw) {
    std::fprintf(stderr, "design schema: %s\n", raw.error().message().c_str());
    std::abort();
  }
  return *raw;
}

constexpr std::string_view kWorkflowSchemaText = R"json({
  "type": "object",
  "additionalProperties": false,
  "required": ["id", "name", "nodes", "trigger"],
  "properties": {
    "id": {
      "type": "string",
      "pattern": "^[A-Za-z0-9][A-Za-z0-9_-]{0,95}$",
      "description": "Stable ID. Reuse this ID for new draft revisions."
    },
    "name": {"type": "string", "minLength": 1},
    "description": {"type": "string"},
    "tags": {
      "type": "array",
      "items": {"type": "string"},
      "description": "Concise topic or purpose labels in the user's language, such as 研究 or 库存管理. Prefer labels already in use. For revisions omit tags to keep the previous ones, or send an empty array to clear them."
    },
    "inputs": {
      "type": "array",
      "description": "Declare only per-run choices. Mark nonessential fields optional; unfilled optional fields are omitted unless a default supplies them. Required fields of a scheduled workflow need defaults. A file field is a single file chosen at launch; use list_directory only for listing a folder.",
      "items": {
        "type": "object",
        "additionalProperties": false,
        "required": ["key", "label", "type"],
        "properties": {
          "key": {"type": "string", "pattern": "^[a-zA-Z][a-zA-Z0-9_]*$"},
          "label": {"type": "string", "minLength": 1},
          "help": {"type": "string"},
          "optional": {"type": "boolean"},
          "minimum": {"type": "number"},
          "maximum": {"type": "number"},
          "type": {"type": "string", "enum": ["choice", "number", "text", "multiline", "boolean", "file"]},
          "accept": {
            "type": "array",
            "items": {"type": "string"},
            "description": "File picker filters such as .pdf or image/*. Omit to allow all files."
          },
          "readAs": {
            "type": "string",
            "enum": ["base64", "text"],
            "description": "File fields only. text reads UTF-8, base64 keeps the bytes."
          },
          "options": {"type": "array", "items": {"type": "string"}, "uniqueItems": true},
          "default": {"type": ["string", "number", "boolean"]}
        }
      }
    },
    "trigger": {"type": "string", "enum": ["manual", "webhook"]},
    "schedule": {
      "type": "object",
      "additionalProperties": false,
      "required": ["time", "timezone"],
      "description": "Optional daily trigger in addition to manual or webhook runs. Applies to the published version while Tarnwheel is running.",
      "properties": {
        "time": {
          "type": "string",
          "pattern": "^([01][0-9]|2[0-3]):[0-5][0-9]$",
          "description": "Local time in HH:MM, e.g. 09:00."
        },
        "timezone": {
          "type": "string",
          "minLength": 1,
          "description": "IANA timezone name, e.g. Asia/Shanghai."
        }
      }
    },
    "nodes": {
      "type": "array",
      "minItems": 1,
      "description": "The first node is the entry point. Every node must be reachable, and every path must end.",
      "items": {
        "type": "object",
        "additionalProperties": false,
        "required": ["id", "name", "kind"],
        "properties": {
          "id": {"type": "string", "minLength": 1},
          "name": {"type": "string", "description": "A short, user-facing step name."},
          "kind": {
            "type": "string",
            "enum": ["read_json", "list_directory", "list_downloads", "read_arxiv", "http_json", "public_json", "model_json", "code", "branch", "write_json", "write_markdown", "send_scheduled_mail", "fill_playwright", "fill_desktop", "end"]
          },
          "prompt": {
            "type": "string",
            "description": "model_json only. System instructions asking for JSON. The previous node output is the user message."
          },
          "url": {
            "type": "string",
            "description": "public_json or http_json only. A static public HTTPS GET URL on the credential's exact origin, without credentials, user information or fragment. Put only non-secret query filters in it."
          },
          "credential": {
            "type": "string",
            "pattern": "^[A-Za-z0-9][A-Za-z0-9_-]{0,95}$",
            "description": "http_json or model_json only. An existing credential ID, never the secret value."
          },
          "categories": {
            "type": "array",
            "minItems": 1,
            "maxItems": 6,
            "items": {"type": "string", "pattern": "^[a-z][a-z0-9-]{0,31}([.][A-Za-z][A-Za-z0-9-]{0,15})?$"},
            "description": "Required for read_arxiv only. A paper matches when it is in any listed arXiv category, e.g. cs.AI or cs.LG."
          },
          "limit": {
            "type": "integer",
            "minimum": 1,
            "maximum": 30,
            "description": "Required for read_arxiv only. Maximum number of papers to retrieve."
          },
          "recipient": {"type": "string", "description": "send_scheduled_mail only. One fixed email recipient."},
          "path": {
            "type": "string",
            "description": "read_json, write_json or write_markdown only. One file name inside the local workspace, e.g. inventory.json."
          },
          "code": {
            "type": "string",
            "description": "code only. A synchronous TypeScript function run(input) that returns JSON. No export, imports, package installation, network, file system or host interfaces."
          },
          "next": {"type": "string", "description": "Target node ID for code, http_json, read_arxiv, read_json and write_json."},
          "whenTrue": {"type": "string", "description": "branch only. Target if input.match is boolean true."},
          "whenFalse": {"type": "string", "description": "branch only. Target if input.match is boolean false."}
        }
      }
    }
  }
})json";

constexpr std::string_view kCredentialSpecSchemaText = R"json({
  "type": "object",
  "additionalProperties": false,
  "required": ["id", "name", "origin", "header", "scheme"],
  "properties": {
    "id": {
      "type": "string",
      "pattern": "^[A-Za-z0-9][A-Za-z0-9_-]{0,95}$",
      "description": "Stable credential reference used by workflows."
    },
    "name": {"type": "string", "description": "Human-readable service or account label; no secrets."},
    "origin": {
      "type": "string",
      "description": "Public HTTPS origin only, e.g. https://api.github.com. No path, query, fragment or user information."
    },
    "baseURL": {
      "type": "string",
      "description": "Optional public model API base URL, paired with model. May be set before the user enters the secret."
    },
    "model": {"type": "string", "description": "Provider model ID, paired with baseURL for model credentials."},
    "header": {"type": "string", "description": "Credential header name, e.g. Authorization or X-API-Key."},
    "scheme": {
      "type": "string",
      "enum": ["bearer", "raw", "model"],
      "description": "For model credentials set origin and header to empty strings; the desktop user chooses a Chat Completions provider URL, model and secret. Use bearer to prefix the secret with Bearer and a space, or raw to send it as the entire header value."
    }
  }
})json";

constexpr std::string_view kCredentialExampleSpecText =
    R"json({"id":"github-account","name":"GitHub 账号","origin":"https://api.github.com","header":"Authorization","scheme":"bearer"})json";

const std::vector<std::string> kDesignGuide = {
    "Design each requested trigger separately. A schedule and an external webhook must complete "
    "with nobody at the computer. For chosen folders keep a manual picker or agree on a supported "
    "fixed data source such as a workspace JSON file. For revisions read get_workflow first: a "
    "published workspace timer overrides the definition's schedule, and webhookEnabled means a "
    "URL is already in use. Preserve the behavior the user relies on for each trigger.",

    "Prefer supported non-interactive steps. A schedule uses declared defaults or saved timer "
    "inputs; a webhook uses validated POST fields. Reuse credential slots and verify readiness "
    "with list_credentials before telling the user a workflow is ready. Complete one-time account "
    "setup and operating-system permissions in advance, because a saved draft or successful "
    "manual run does not verify unattended delivery.",

    "Read triggerNotes in preview_workflow for each intended trigger. A skipped effect does not "
    "fulfill the task. Apple Mail needs prior setup for a schedule and skips delivery on webhook "
    "and agent calls. http_json is GET only, and code steps cannot send network requests. When an "
    "effect has no supported unattended route, explain the gap and ask. Do not silently drop the "
    "effect or promise an unsupported integration.",

    "Return a table as {type: \"table\", columns: [{key,label}], rows: [objects]} and a report as "
    "{markdown: text}. The workbench presents these on completed steps and runs. Use a write step "
    "when the user needs a downloadable artifact.",

    "Interpret the request as a reusable tool. Decide what stays fixed, what varies per run, what "
    "comes from the trigger and what can only be decided after seeing results. Do not expose "
    "every possible setting.",

    "When the user wants to choose or process a file, declare a launch field of type file and "
    "consume input.<key> in the first processing step. Never substitute list_directory, "
    "list_downloads, a fixed file name or a typed path. Set accept to image types such as image/* "
    "for pictures, to extensions such as .pdf for named formats, and omit it for all files. "
    "readAs \"text\" gives UTF-8 text in file.text; otherwise file.dataBase64 holds the bytes; "
    "both carry name, mediaType and sizeBytes. The picker parses nothing: no PDF, spreadsheet or "
    "image decoding. Manual input files total at most 16 MiB. Webhook and agent callers send "
    "{name,mediaType,dataBase64} instead of a path. Schedules cannot fill a required file field.",

    "To list the files of a specified or chosen folder, prefer a manual list_directory entry "
    "step; the system opens the folder picker when the user presses Run. Never ask for a path in "
    "chat, embed a machine path or silently use Downloads. Use list_downloads only when the user "
    "names the Downloads folder.",

    "Use inputs only for choices people make at launch: choice for a short set, number for "
    "counts, boolean for a switch, text for free input, multiline for longer writing. Mark "
    "nonessential fields optional, bound numbers with minimum and maximum, use help for a brief "
    "example or unit, and keep labels in the user's language. Folder-only tasks get a picker "
    "without a form. Credentials belong in credential slots.",

    "If behavior is clear, draft directly. When plausible designs differ materially, explain the "
    "difference in one sentence and ask one targeted question. Do not ask for values that the "
    "system collects at run time.",

    "For schedules, propose explicit defaults for each required input, including the time zone, "
    "and show them during review. Manual overrides apply only to that run. Folder presets for "
    "schedules and mid-run human decisions are not supported; explain such limits before "
    "changing the requested behavior.",

    "Call preview_workflow with a candidate definition to see the real start behavior, fields, "
    "schedule and permissions without saving. Compare it with the intent and preview again after "
    "changes. Submit only the chosen definition with save_workflow_draft. Tell the user what they "
    "will see when they press Run.",
};

// The texts of the document other than the guide, by key.
const std::map<std::string, std::string> kTexts = {
    {"credentials",
     "First call list_credentials (REST GET /agent/credentials) and match origin, header, scheme "
     "and the intended account; reuse a matching ID. Otherwise call ensure_credential (REST POST "
     "/agent/credentials) with metadata only. A declared slot can be referenced in a draft at "
     "once. When ready is false, ask the user to fill it in locally in Tarnwheel. Before "
     "unattended runs check workspaceUnlocked. A saved credential and an unlocked workspace are "
     "distinct. When a ready slot exists but the workspace is locked, ask the user to unlock it on "
     "the credentials page of the Tarnwheel workbench before leaving. Reuse one slot across "
     "triggers. Never ask the user to paste the value into chat."},
    {"public_json", "GET a public HTTPS JSON URL without credentials."},
    {"model_json",
     "Call a Chat Completions model with a model credential. Only the local user supplies its "
     "provider API base URL, model and secret. Output is {input, result} with parsed JSON."},
    {"http_json",
     "GET the fixed public HTTPS URL with the referenced credential. Approval shows the exact "
     "origin and credential ID. Redirects are disabled. The JSON of a successful response goes to "
     "the next step. Secrets cannot be referenced from code. A response that contains the secret, "
     "or a non-success status, fails the step without storing the response."},
    {"send_scheduled_mail",
     "On scheduled runs, or when the user selects sending mail in the manual run form, the "
     "input's email.subject and email.body are sent through macOS Mail to the declared "
     "recipient. The input passes through unchanged. Manual runs without that choice, webhook "
     "runs and agent tool calls skip delivery."},
    {"fill_playwright",
     "A macOS entry step for manual, scheduled or webhook runs that attaches to an open Chrome or "
     "Edge tab. Input: browser (Google Chrome or Microsoft Edge), url (the exact full URL of the "
     "tab) and fields (one accessible label=value per line). Returns the verified field count and "
     "the elapsed milliseconds. Ordinary forms only: no navigation and no submit."},
    {"fill_desktop",
     "Same input contract as fill_playwright, using macOS Accessibility. The browser must already "
     "be open. No LLM or debugging connection needed."},
    {"list_directory",
     "A manual entry step with no path in the definition: the user picks a folder at each launch. "
     "Only top-level regular file names and sizes are returned, largest first, as "
     "{type:file_size_list,files:[{name,sizeBytes}]}, with the other launch fields under "
     "output.parameters. No file contents are read."},
    {"list_downloads",
     "Lists the names and logical sizes of the top-level regular files in the user's Downloads "
     "folder, largest first, in the same output form as list_directory. Directories and links "
     "are skipped and no contents are read. It needs the Downloads listing permission, which the "
     "user confirms once at the computer."},
    {"read_arxiv",
     "Queries the arXiv export API over HTTPS with the declared categories and limit, "
     "independent of the trigger input, ordered by first submission. The output object has "
     "checkedAt (ISO time stamp) and papers, each with id, title, published, url, authors (names) "
     "and summary. The user reviews the network permission for that API before publishing."},
    {"files",
     "read_json, write_json and write_markdown touch files in the workspace after local "
     "approval. path is a simple file name without path separators or a leading dot. write_json "
     "saves its JSON input, replacing a file of that name. write_markdown saves the input "
     "object's markdown string as a UTF-8 .md file and passes the whole object on."},
    {"handoff",
     "Read the schema and the available workflows. Give new workflows short reusable topic tags. "
     "POST a complete draft to /agent/workflows or call save_workflow_draft. A new ID makes a new "
     "workflow; the original ID makes a revision. The local user reviews the trigger, schedule "
     "and requested permissions and publishes in the Tarnwheel workbench."},
    {"execution",
     "The first node receives the trigger input. Each next node receives the JSON result of its "
     "predecessor. A branch forwards the input unchanged, following whenTrue or whenFalse based "
     "on its boolean match field. An end returns that input. Use an acyclic graph."},
    {"schedule",
     "For an existing workflow, get_workflow shows the workspace timer that overrides the "
     "definition, with its paused state. Set the optional schedule field next to trigger. Every "
     "day the running app starts the published workflow once in the configured minute with its "
     "declared input defaults (null without inputs). A missed minute is skipped."},
};

constexpr std::string_view kManualTrigger =
    "The Run button supplies a validated object for declared inputs, otherwise null. A "
    "list_directory entry opens a local picker. Use a source node such as read_arxiv to fetch "
    "data.";
constexpr std::string_view kWebhookTrigger =
    "Webhook runs have no interactive prompts. The sender must be able to reach this system's "
    "endpoint; a loopback address is local to its own machine. Both manual and webhook "
    "definitions can receive a webhook once the user has published and generated a URL, except "
    "workflows that start with the interactive folder picker. A JSON POST body becomes the first "
    "node's input.";
constexpr std::string_view kProtocol =
    "The MCP server library negotiates the protocol version with each client; the supported "
    "versions are 2025-06-18, 2025-11-25 and 2026-07-28.";

Workflow flow(std::string id, std::string name, std::vector<Node> nodes) {
  Workflow w;
  w.id = std::move(id);
  w.name = std::move(name);
  w.trigger = std::string(engine::kTriggerManual);
  w.nodes = std::move(nodes);
  return w;
}

Node step(std::string id, std::string name, std::string_view kind, std::string next = {}) {
  return Node{.id = std::move(id),
              .name = std::move(name),
              .kind = std::string(kind),
              .next = std::move(next)};
}

Node withPath(Node n, std::string path) {
  n.path = std::move(path);
  return n;
}

Node withCode(Node n, std::string code) {
  n.code = std::move(code);
  return n;
}

std::vector<Workflow> buildExamples() {
  using namespace engine;
  std::vector<Workflow> out;

  out.push_back(flow("copy-inventory", "保存库存快照",
                     {withPath(step("read", "读取库存", kKindReadJSON, "save"), "inventory.json"),
                      withPath(step("save", "保存快照", kKindWriteJSON, "done"), "snapshot.json"),
                      step("done", "完成", kKindEnd)}));

  Workflow stock =
      flow("stock-webhook", "记录低库存",
           {withCode(step("check", "计算库存状态", kKindCode, "route"),
                     "function run(input: { stock: number }) { return { stock: input.stock, match: "
                     "input.stock < 5 }; }"),
            Node{.id = "route",
                 .name = "库存不足？",
                 .kind = std::string(kKindBranch),
                 .whenTrue = "save",
                 .whenFalse = "done"},
            withPath(step("save", "保存补货信息", kKindWriteJSON, "done"), "restock.json"),
            step("done", "完成", kKindEnd)});
  stock.trigger = std::string(kTriggerWebhook);
  stock.description = "Send a JSON body such as {\"stock\":3}.";
  stock.tags = std::vector<std::string>{"库存管理"};
  out.push_back(std::move(stock));

  Node find = step("find", "检索最新论文", kKindReadArxiv, "save");
  find.categories = std::vector<std::string>{"cs.AI", "cs.LG"};
  find.limit = 5;
  Workflow arxiv =
      flow("arxiv-papers", "最新 AI 论文",
           {find, withPath(step("save", "保存论文清单", kKindWriteJSON, "done"), "papers.json"),
            step("done", "完成", kKindEnd)});
  arxiv.tags = std::vector<std::string>{"研究", "论文"};
  arxiv.schedule = DailySchedule{.time = "09:00", .timezone = "Asia/Shanghai"};
  out.push_back(std::move(arxiv));

  out.push_back(flow("folder-files", "列出所选目录的文件",
                     {step("files", "列出所选目录", kKindListDirectory, "done"),
                      step("done", "显示文件清单", kKindEnd)}));

  Workflow rank =
      flow("rank-files", "查看最大的文件",
           {step("files", "列出所选目录", kKindListDirectory, "limit"),
            withCode(step("limit", "截取前几项", kKindCode, "done"),
                     "function run(input) { return {type: input.type, files: input.files.slice(0, "
                     "Number(input.parameters.count))}; }"),
            step("done", "显示结果", kKindEnd)});
  rank.inputs.push_back(RunField{.key = "count",
                                 .label = "显示数量",
                                 .type = std::string(kFieldChoice),
                                 .options = {"5", "10", "20"},
                                 .default_ = json::RawJson{"\"10\""}});
  out.push_back(std::move(rank));

  Workflow chosen = flow("read-chosen-json", "查看所选 JSON 文件",
                         {withCode(step("parse", "读取所选文件内容", kKindCode, "done"),
                                   "function run(input){return JSON.parse(input.document.text)}"),
                          step("done", "显示内容", kKindEnd)});
  chosen.inputs.push_back(RunField{.key = "document",
                                   .label = "选择 JSON 文件",
                                   .type = std::string(kFieldFile),
                                   .accept = {".json"},
                                   .readAs = "text"});
  out.push_back(std::move(chosen));
  return out;
}

Workflow buildCredentialDraft() {
  Node profile = step("profile", "读取账号资料", engine::kKindHTTPJSON, "done");
  profile.url = "https://api.github.com/user";
  profile.credential = "github-account";
  return flow("github-profile", "查看我的 GitHub 账号",
              {profile, step("done", "完成", engine::kKindEnd)});
}

json::RawJson object(const std::map<std::string, json::RawJson>& members) {
  return json::RawJson{json::encode(members)};
}

json::RawJson text(std::string_view s) {
  return json::RawJson{json::quote(s)};
}

std::string buildDocument() {
  std::map<std::string, json::RawJson> doc;
  doc["schemaVersion"] = json::RawJson{std::to_string(kSchemaVersion)};
  doc["designGuide"] = json::RawJson{json::encode(kDesignGuide)};
  doc["mcp"] = object({{"endpoint", text("/mcp")},
                       {"protocol", text(kProtocol)},
                       {"transport", text("Streamable HTTP (stateless)")}});
  doc["workflow"] = WorkflowSchema();
  doc["credentialSpec"] = CredentialSpecSchema();
  for (const auto& [key, value] : kTexts) doc[key] = text(value);
  doc["credentialExample"] = object(
      {{"ensure_credential", CredentialExampleSpec()},
       {"save_workflow_draft", json::RawJson{engine::encodeWorkflow(CredentialExampleDraft())}}});
  doc["triggers"] = object({{"manual", text(kManualTrigger)}, {"webhook", text(kWebhookTrigger)}});
  doc["examples"] = json::RawJson{json::encode(Examples())};
  return json::encode(doc);
}

}  // namespace

const json::RawJson& WorkflowSchema() {
  static const json::RawJson schema = fixed(kWorkflowSchemaText);
  return schema;
}

const json::RawJson& CredentialSpecSchema() {
  static const json::RawJson schema = fixed(kCredentialSpecSchemaText);
  return schema;
}

const std::vector<Workflow>& Examples() {
  static const std::vector<Workflow> examples = buildExamples();
  return examples;
}

const json::RawJson& CredentialExampleSpec() {
  static const json::RawJson spec = fixed(kCredentialExampleSpecText);
  return spec;
}

const Workflow& CredentialExampleDraft() {
  static const Workflow draft = buildCredentialDraft();
  return draft;
}

const std::string& SchemaDocument() {
  static const std::string document = buildDocument();
  return document;
}

}  // namespace tw::agent
