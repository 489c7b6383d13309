// JSON-RPC framing, version handling and the methods of the MCP endpoint.
#include "agent/mcp/protocol.h"

#include <algorithm>
#include <cctype>

#include "agent/mcp/validate.h"

namespace tw::agent::mcp {

namespace {

using Kind = json::Tree::Kind;

std::string mediaType(std::string_view contentType) {
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool supported(std::string_view v) {
  return std::find(kVersions.begin(), kVersions.end(), v) != kVersions.end();
}

bool stateless(std::string_view v) {
  return v >= kStatelessVersion;
}

std::string versionList(std::string_view sep, bool quoted) {
  std::string out;
  for (auto v : kVersions) {
    if (!out.empty()) out += sep;
    out += quoted ? json::quote(v) : std::string(v);
  }
  return out;
}

const json::Tree* member(const json::Tree* obj, std::string_view key) {
  if (!obj || obj->kind != Kind::Object) return nullptr;
  return obj->find(key);
}

const json::Tree* metaOf(const json::Tree* params) {
  const json::Tree* meta = member(params, "_meta");
  return meta && meta->kind == Kind::Object ? meta : nullptr;
}

std::string errorBody(std::string_view idJson, int code, std::string_view message,
                      std::string_view dataJson = {}) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += idJson;
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  out += json::quote(message);
  if (!dataJson.empty()) {
    out += R"(,"data":)";
    out += dataJson;
  }
  out += "}}";
  return out;
}

Outgoing errorAnswer(int status, std::string_view idJson, int code, std::string_view message,
                     std::string_view dataJson = {}) {
  return Outgoing{status, errorBody(idJson, code, message, dataJson), {}};
}

// What one request is answered with, before framing.
struct Reply {
  bool ok = true;
  std::string result;  // members of the result object, without braces
  int code = 0;
  std::string message;
  std::string data;
  int status = 200;
  bool toolError = false;
};

Reply rpcError(int code, std::string message, int status = 200, std::string data = {}) {
  Reply r;
  r.ok = false;
  r.code = code;
  r.message = std::move(message);
  r.status = status;
  r.data = std::move(data);
  return r;
}

void addMember(std::string& out, std::string_view key, std::string_view jsonValue) {
  if (!out.empty()) out += ',';
  out += json::quote(key);
  out += ':';
  out += jsonValue;
}

std::string toolCallResult(const ToolResult& t) {
  std::string out = R"("content":[{"type":"text","text":)" + json::quote(t.text) + "}]";
  if (!t.isError && !t.value.empty() && t.value.text.front() == '{')
    addMember(out, "structuredContent", t.value.text);
  addMember(out, "isError", t.isError ? "true" : "false");
  return out;
}

}  // namespace

std::shared_ptr<const PreparedTool> prepare(Tool tool) {
  auto p = std::make_shared<PreparedTool>();
  std::string listing;
  addMember(listing, "name", json::quote(tool.name));
  if (!tool.title.empty()) addMember(listing, "title", json::quote(tool.title));
  addMember(listing, "description", json::quote(tool.description));
  addMember(listing, "inputSchema", tool.inputSchema.text);
  p->listing = "{" + listing + "}";
  auto tree = json::parseTree(tool.inputSchema.text);
  p->schema = std::make_shared<const json::Tree>(tree ? std::move(*tree) : json::Tree{});
  p->tool = std::move(tool);
  return p;
}

std::optional<std::string> observedClient(const RpcRequest& req, bool succeeded, bool toolError) {
  if (!succeeded) return std::nullopt;
  if (req.method == "initialize") {
    const json::Tree* name = member(member(req.params, "clientInfo"), "name");
    if (!name || name->kind != Kind::String || name->text.empty()) return std::nullopt;
    return name->text;
  }
  const bool counted = req.method == "tools/list" ||
                       (req.method == "tools/call" && !toolError) ||
                       req.method == "server/discover";
  if (!counted) return std::nullopt;
  const json::Tree* name = member(member(metaOf(req.params), kMetaClientInfo), "name");
  if (name && name->kind == Kind::String && !name->text.empty()) return name->text;
  if (stateless(req.version)) return std::string();
  return std::nullopt;
}

Endpoint::Endpoint(ServerInfo info) : info_(std::move(info)) {
  serverInfoJson_ = R"({"name":)" + json::quote(info_.name) + R"(,"version":)" +
                    json::quote(info_.version) + "}";
  // A stateless endpoint cannot announce list changes; clients see them on their next listing.
  capabilitiesJson_ = R"({"tools":{"listChanged":false}})";
}

Outgoing Endpoint::serve(const Incoming& in, const ToolSet& tools, const VisitFn& visit) const {
  if (in.method != "POST") return Outgoing{405, {}, "POST"};
  if (in.bodyTooLarge)
    return errorAnswer(413, "null", kInvalidRequest, "Request body too large");
  if (in.bodyError) return errorAnswer(400, "null", kInvalidRequest, *in.bodyError);
  if (mediaType(in.contentType) != "application/json")
    return errorAnswer(415, "null", kInvalidRequest, "Content-Type must be application/json");

  auto parsed = json::parseTree(in.body, json::kMaxValueDepth);
  if (!parsed) return errorAnswer(400, "null", kParseError, "Parse error: " + parsed.error().message());
  const json::Tree& msg = *parsed;
  if (msg.kind == Kind::Array)
    return errorAnswer(400, "null", kInvalidRequest, "Invalid Request: batches are not supported");
  if (msg.kind != Kind::Object)
    return errorAnswer(400, "null", kInvalidRequest, "Invalid Request: expected an object");

  const json::Tree* jsonrpc = msg.find("jsonrpc");
  const json::Tree* id = msg.find("id");
  const json::Tree* method = msg.find("method");
  const bool idValid = id && (id->kind == Kind::String || id->kind == Kind::Number);
  const std::string idJson = idValid ? json::write(*id) : "null";
  if (!jsonrpc || jsonrpc->kind != Kind::String || jsonrpc->text != "2.0")
    return errorAnswer(400, idJson, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");

  if (!method) {
    // A response to a request of ours (we send none) is taken and dropped.
    if (idValid && (msg.find("result") || msg.find("error"))) return Outgoing{202, {}, {}};
    return errorAnswer(400, idJson, kInvalidRequest, "Invalid Request");
  }
  if (method->kind != Kind::String)
    return errorAnswer(400, idJson, kInvalidRequest, "Invalid Request: method must be a string");
  if (!id) return Outgoing{202, {}, {}};  // a notification
  if (!idValid)
    return errorAnswer(400, "null", kInvalidRequest, "Invalid Request: id must be a string or number");

  const std::string& name = method->text;
  const json::Tree* params = msg.find("params");
  if (params && params->kind != Kind::Object)
    return errorAnswer(400, idJson, kInvalidParams, "Invalid params: params must be an object");
  if (!in.methodHeader.empty() && in.methodHeader != name)
    return errorAnswer(400, idJson, kHeaderMismatch,
                       "Header mismatch: Mcp-Method does not match the request's method");

  // The version this request runs under.
  std::string version;
  const json::Tree* meta = metaOf(params);
  const json::Tree* metaVersion = member(meta, kMetaVersion);
  if (metaVersion && metaVersion->kind == Kind::String && stateless(metaVersion->text)) {
    version = metaVersion->text;
    if (!supported(version)) {
      std::string data = R"({"supported":[)" + versionList(",", true) + R"(],"requested":)" +
                         json::quote(version) + "}";
      return errorAnswer(400, idJson, kUnsupportedVersion,
                         "Unsupported protocol version: " + version, data);
    }
    if (!in.versionHeader.empty() && in.versionHeader != version)
      return errorAnswer(400, idJson, kHeaderMismatch,
                         "Header mismatch: MCP-Protocol-Version does not match the request's "
                         "protocol version");
    const json::Tree* caps = member(meta, kMetaCapabilities);
    if (!caps || caps->kind != Kind::Object)
      return errorAnswer(400, idJson, kInvalidParams,
                         "Invalid params: _meta must carry " + std::string(kMetaCapabilities));
  } else if (metaVersion && metaVersion->kind != Kind::String) {
    return errorAnswer(400, idJson, kInvalidParams,
                       "Invalid params: " + std::string(kMetaVersion) + " must be a string");
  } else if (name == "server/discover") {
    // Discovery belongs to the stateless revision; a bare one is answered as such.
    version = std::string(kStatelessVersion);
  } else if (name == "initialize") {
    const json::Tree* asked = member(params, "protocolVersion");
    version = asked && asked->kind == Kind::String && supported(asked->text) &&
                      !stateless(asked->text)
                  ? asked->text
                  : std::string(kNewestHandshakeVersion);
  } else {
    version = in.versionHeader.empty() ? std::string(kDefaultHeaderVersion) : in.versionHeader;
    if (!in.versionHeader.empty() && (!supported(version) || stateless(version))) {
      if (stateless(version) && supported(version))
        return errorAnswer(400, idJson, kInvalidParams,
                           "Invalid params: _meta must carry " + std::string(kMetaVersion));
      return errorAnswer(400, idJson, kBadRequest,
                         "Bad Request: Unsupported protocol version: " + version +
                             " (supported versions: " + versionList(", ", false) + ")");
    }
  }
  const bool modern = stateless(version);

  Reply reply;
  if (name == "initialize" && !modern) {
    addMember(reply.result, "protocolVersion", json::quote(version));
    addMember(reply.result, "capabilities", capabilitiesJson_);
    addMember(reply.result, "serverInfo", serverInfoJson_);
    if (!info_.instructions.empty())
      addMember(reply.result, "instructions", json::quote(info_.instructions));
  } else if (name == "ping") {
  } else if (name == "server/discover") {
    addMember(reply.result, "supportedVersions", "[" + versionList(",", true) + "]");
    addMember(reply.result, "capabilities", capabilitiesJson_);
    addMember(reply.result, "serverInfo", serverInfoJson_);
    if (!info_.instructions.empty())
      addMember(reply.result, "instructions", json::quote(info_.instructions));
  } else if (name == "tools/list") {
    std::string list = "[";
    for (std::size_t i = 0; i < tools.tools.size(); ++i) {
      if (i) list += ',';
      list += tools.tools[i]->listing;
    }
    list += ']';
    addMember(reply.result, "tools", list);
  } else if (name == "tools/call") {
    const json::Tree* toolName = member(params, "name");
    const json::Tree* args = member(params, "arguments");
    if (!toolName || toolName->kind != Kind::String) {
      reply = rpcError(kInvalidParams, "Invalid params: name must be a string");
    } else if (args && args->kind != Kind::Object && args->kind != Kind::Null) {
      reply = rpcError(kInvalidParams, "Invalid params: arguments must be an object");
    } else {
      static const json::Tree kNoArguments = [] {
        json::Tree t;
        t.kind = Kind::Object;
        return t;
      }();
      const json::Tree& given = args && args->kind == Kind::Object ? *args : kNoArguments;
      const PreparedTool* found = nullptr;
      for (const auto& t : tools.tools)
        if (t->tool.name == toolName->text) found = t.get();
      std::optional<ToolResult> result;
      if (!found) {
        if (tools.missing) result = tools.missing(toolName->text);
        if (!result) reply = rpcError(kInvalidParams, "Unknown tool: " + toolName->text);
      } else if (Status st = validateValue(*found->schema, given); !st) {
        result = ToolResult::error("Invalid arguments for tool " + toolName->text + ": " +
                                   st.error().message());
      } else {
        result = found->tool.call(in.call, given);
      }
      if (result) {
        reply.result = toolCallResult(*result);
        reply.toolError = result->isError;
      }
    }
  } else {
    reply = rpcError(kMethodNotFound, "Method not found: " + name);
  }

  if (!reply.ok) return errorAnswer(reply.status, idJson, reply.code, reply.message, reply.data);

  if (modern) {
    addMember(reply.result, "resultType", "\"complete\"");
    if (name == "tools/list" || name == "server/discover") {
      // The tool list follows the workspace from one request to the next.
      addMember(reply.result, "ttlMs", "0");
      addMember(reply.result, "cacheScope", "\"private\"");
    }
    addMember(reply.result, "_meta",
              "{" + json::quote(kMetaServerInfo) + ":" + serverInfoJson_ + "}");
  }
  if (visit) {
    RpcRequest rpc{name, params, version};
    if (auto client = observedClient(rpc, true, reply.toolError)) visit(*client);
  }
  std::string body = R"({"jsonrpc":"2.0","id":)" + idJson + R"(,"result":{)" + reply.result + "}}";
  return Outgoing{200, std::move(body), {}};
}

}  // namespace tw::agent::mcp
