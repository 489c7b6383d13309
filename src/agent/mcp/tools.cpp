// Authoring tools, workflow tools and their registry.
#include "agent/mcp/tools.h"

#include <cstdio>

#include "agent/errors.h"
#include "agent/preview.h"
#include "agent/rest.h"
#include "agent/schema.h"
#include "agent/token_digest.h"

namespace tw::agent::mcp {

namespace {

constexpr std::string_view kNoArguments =
    R"({"type":"object","properties":{},"additionalProperties":false})";
constexpr std::string_view kNeedWorkflowId = "请提供工作流 ID";
constexpr std::string_view kNeedPositiveVersion = "工作流版本号须大于零";
constexpr std::string_view kVersionHelp =
    "Optional saved revision number starting at 1. Omit for the current published definition "
    "and draft.";

ToolResult publicFailure(const Error& e) {
  return ToolResult::error(publicError(e).message);
}

template <class T>
ToolResult encoded(const Result<T>& r) {
  if (!r) return publicFailure(r.error());
  return ToolResult::of(json::RawJson{json::encode(*r)});
}

template <class T>
Result<T> decodeArguments(const json::Tree& args) {
  T out;
  TRY_STATUS(json::decodeTree(args, out, json::DecodeOptions{.refuseUnknown = true}));
  return out;
}

Tool tool(std::string name, std::string description, std::string_view schema, ToolFn fn) {
  return Tool{std::move(name), "", std::move(description), json::RawJson{std::string(schema)},
              std::move(fn)};
}

std::vector<std::shared_ptr<const PreparedTool>> authoringTools(std::shared_ptr<Store> store) {
  std::vector<Tool> tools;
  tools.push_back(tool(
      "workflow_schema",
      "Read the interaction design guide, input types, supported triggers, runtime folder picker, "
      "nodes and working examples.",
      kNoArguments, [](const CallContext&, const json::Tree&) {
        return ToolResult::of(json::RawJson{SchemaDocument()});
      }));
  tools.push_back(tool(
      "list_credentials",
      "List credential metadata and workspaceUnlocked for this running TW process. A ready saved "
      "slot can still require unlocking the workspace before unattended use. Secret values are "
      "never returned.",
      kNoArguments, [store](const CallContext&, const json::Tree&) {
        auto list = store->Credentials();
        if (!list) return publicFailure(list.error());
        return ToolResult::of(json::RawJson{"{\"credentials\":" + json::encode(*list) +
                                            ",\"workspaceUnlocked\":" +
                                            (store->WorkspaceUnlocked() ? "true" : "false") + "}"});
      }));
  tools.push_back(tool(
      "ensure_credential",
      "Declare or reuse a local credential slot. Only provide metadata. The user will fill it in "
      "inside Tarnwheel.",
      CredentialSpecSchema().text, [store](const CallContext&, const json::Tree& args) {
        auto spec = decodeArguments<local::CredentialSpec>(args);
        if (!spec) return ToolResult::error(std::string(kCredentialBody));
        return encoded(store->EnsureCredential(*spec));
      }));
  tools.push_back(tool(
      "list_workflows",
      "List local workflow definitions with their shortId, canonical id and available revisions.",
      kNoArguments, [store](const CallContext&, const json::Tree&) {
        auto list = store->List();
        if (!list) return publicFailure(list.error());
        return ToolResult::of(json::RawJson{"{\"workflows\":" + list->text + "}"});
      }));
  tools.push_back(tool(
      "get_workflow",
      "Accept the displayed shortId (such as #6) or the canonical id. Use the returned canonical "
      "id to save revisions. Read a workflow, optionally selecting an earlier version to inspect "
      "its nodes and output conventions.",
      std::string(R"({"type":"object","properties":{"id":{"type":"string"},"version":{"type":"integer","description":)") +
          json::quote(kVersionHelp) + R"(}},"additionalProperties":false})",
      [store](const CallContext&, const json::Tree& args) {
        const json::Tree* id = args.find("id");
        const json::Tree* version = args.find("version");
        if (!id || id->text.empty()) return ToolResult::error(std::string(kNeedWorkflowId));
        if (version && version->kind != json::Tree::Kind::Null) {
          auto v = json::parseNumber(version->text);
          if (!v || *v < 1) return ToolResult::error(std::string(kNeedPositiveVersion));
          // Beyond any version a store holds; the store answers it as not found.
          const auto n = *v > 9e15 ? std::int64_t(9e15) : static_cast<std::int64_t>(*v);
          return encoded(store->Revision(id->text, n));
        }
        auto card = store->Get(id->text);
        if (!card) return publicFailure(card.error());
        return ToolResult::of(*card);
      }));
  tools.push_back(tool(
      "preview_workflow",
      "Preview a candidate without saving, publishing or executing. Check triggerNotes for "
      "manual-only actions, skipped effects and advance setup, plus scheduled defaults and "
      "permissions; revise before saving. Credential availability is checked separately.",
      WorkflowSchema().text, [](const CallContext&, const json::Tree& args) {
        auto def = decodeArguments<engine::Workflow>(args);
        if (!def) return ToolResult::error(def.error().message());
        auto preview = Preview(*def);
        if (!preview) return ToolResult::error(preview.error().message());
        return ToolResult::of(json::RawJson{json::encode(*preview)});
      }));
  tools.push_back(tool(
      "save_workflow_draft",
      "Submit one complete draft. Include concise, reusable topic tags when creating a workflow. "
      "The local user reviews permissions and publishes it.",
      WorkflowSchema().text, [store](const CallContext&, const json::Tree& args) {
        auto def = decodeArguments<engine::Workflow>(args);
        if (!def) return ToolResult::error(def.error().message());
        return encoded(save(*store, *def));
      }));
  tools.push_back(tool(
      "get_workflow_run",
      "Read the status and final result of a workflow you invoked. Poll with the same runId. For "
      "waiting_credentials ask the user to open Tarnwheel.",
      R"({"type":"object","properties":{"runId":{"type":"string"}},"required":["runId"],"additionalProperties":false})",
      [store](const CallContext& c, const json::Tree& args) {
        const TokenDigest caller = DigestToken(CallerToken(c.authorization));
        return encoded(store->WorkflowToolRun(args.find("runId")->text, caller));
      }));
  std::vector<std::shared_ptr<const PreparedTool>> out;
  for (Tool& t : tools) out.push_back(prepare(std::move(t)));
  return out;
}

std::string trimmed(std::string s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

std::string number(double d) {
  std::string out;
  json::numberTo(out, d);
  return out;
}

void member(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out += ',';
  out += json::quote(key);
  out += ':';
  out += value;
}

}  // namespace

std::string toolName(const local::WorkflowTool& t) {
  const TokenDigest d = DigestToken(t.ID);
  char hex[11];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x", d[0], d[1], d[2], d[3], d[4]);
  return "wf_" + t.ID.substr(0, 32) + "_" + hex + "_v" + std::to_string(t.Version);
}

json::RawJson inputSchema(const std::vector<engine::RunField>& inputs) {
  std::map<std::string, std::string> properties;
  std::string required = "[";
  for (const engine::RunField& f : inputs) {
    std::string p = "{";
    const std::string type = f.type == "file"                                          ? "object"
                             : f.type == "text" || f.type == "multiline" || f.type == "choice" ? "string"
                                                                                        : f.type;
    member(p, "type", json::quote(type));
    member(p, "title", json::quote(f.label));
    std::string description = f.help;
    if (f.type == "file" && !f.accept.empty()) {
      std::string joined;
      for (const auto& a : f.accept) joined += (joined.empty() ? "" : "、") + a;
      description = trimmed(f.help + " 文件类型：" + joined);
    }
    if (!description.empty()) member(p, "description", json::quote(description));
    if (f.type == "file") {
      member(p, "required", R"(["name","dataBase64"])");
      member(p, "additionalProperties", "false");
      member(p, "properties",
             R"({"name":{"type":"string","minLength":1},"mediaType":{"type":"string"},)"
             R"("dataBase64":{"type":"string","description":"Base64 encoded file bytes"}})");
    }
    if (f.type == "choice") {
      std::string options = "[";
      for (const auto& o : f.options) options += (options.size() > 1 ? "," : "") + json::quote(o);
      member(p, "enum", options + "]");
    }
    if (!f.default_.empty()) member(p, "default", f.default_.text);
    if (f.minimum) member(p, "minimum", number(*f.minimum));
    if (f.maximum) member(p, "maximum", number(*f.maximum));
    p += '}';
    properties[f.key] = std::move(p);
    if (f.default_.empty() && !f.optional)
      required += (required.size() > 1 ? "," : "") + json::quote(f.key);
  }
  std::string props = "{";
  for (const auto& [k, v] : properties) member(props, k, v);
  props += '}';
  return json::RawJson{R"({"type":"object","properties":)" + props + R"(,"required":)" +
                       required + R"(],"additionalProperties":false})"};
}

const std::string& Instructions() {
  static const std::string text =
      "For a published workflow that supports unattended execution, call its matching wf_ tool "
      "once; while the returned run is still running, poll get_workflow_run with its runId. "
      "Before authoring, read workflow_schema and its designGuide. Design schedules and external "
      "webhooks so that they complete with nobody at the computer. Consult triggerNotes and "
      "disclose any required setup or skipped steps. Decide which inputs are fixed and which are "
      "chosen per run, prefer the runtime folder picker for a directory the user has not "
      "specified, and use preview_workflow to check the user experience before saving. Existing "
      "definitions may be consulted with list_workflows and get_workflow to understand the "
      "user's preferences. Choose the output format for the current request. Before drafting an "
      "authenticated request, use list_credentials to reuse a matching slot or ensure_credential "
      "to declare one. Only the local user enters secret values, approves permissions and "
      "publishes in Tarnwheel.";
  return text;
}

ToolRegistry::ToolRegistry(std::shared_ptr<Store> store, ToolWait wait)
    : store_(std::move(store)), wait_(wait), authoring_(authoringTools(store_)) {}

std::shared_ptr<const PreparedTool> ToolRegistry::workflowTool(const local::WorkflowTool& t,
                                                               const std::string& name) {
  Tool out;
  out.name = name;
  out.title = t.ShortID + " " + t.Name;
  out.description = t.ShortID + " " + t.Name + " — " + t.Description +
                    "。启动一次，尚未完成时请用 get_workflow_run 查询。";
  out.inputSchema = inputSchema(t.Inputs);
  out.call = [store = store_, wait = wait_, flow = t.ID, version = t.Version](
                 const CallContext& c, const json::Tree& args) {
    const TokenDigest caller = DigestToken(CallerToken(c.authorization));
    std::map<std::string, json::RawJson> values;
    for (const auto& [k, v] : args.members) values[k] = json::RawJson::of(v);
    auto run = store->StartWorkflowTool(flow, version, caller, values);
    if (!run) return publicFailure(run.error());
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + wait.budget;
    while (run->status == "running") {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) break;
      // Wakes at the tick, at the budget's end, or as soon as the run's worker ends.
      store->AwaitRunEnd(run->runId, std::min(now + wait.tick, end));
      auto again = store->WorkflowToolRun(run->runId, caller);
      if (!again) return publicFailure(again.error());
      run = std::move(again);
    }
    return ToolResult::of(json::RawJson{json::encode(*run)});
  };
  return prepare(std::move(out));
}

Result<ToolSet> ToolRegistry::refresh() {
  std::lock_guard lock(mu_);
  auto listed = TRY(store_->WorkflowTools());
  std::map<std::string, Entry> next;
  ToolSet set;
  set.tools = authoring_;
  for (const local::WorkflowTool& t : listed) {
    std::string name = toolName(t);
    Entry e;
    if (auto it = registry_.find(name);
        it != registry_.end() && it->second.displayName == t.Name && it->second.shortId == t.ShortID) {
      e = it->second;
    } else {
      e = Entry{t.Name, t.ShortID, workflowTool(t, name)};
    }
    set.tools.push_back(e.tool);
    next[name] = std::move(e);
  }
  registry_ = std::move(next);
  set.missing = [](const std::string& name) -> std::optional<ToolResult> {
    // A workflow tool that is gone (unpublished, replaced by a new version, trashed): the
    // agent's list is stale.
    if (name.starts_with("wf_")) return ToolResult::error(ErrConflict.message());
    return std::nullopt;
  };
  return set;
}

}  // namespace tw::agent::mcp
