#pragma once
// The MCP protocol layer: JSON-RPC 2.0 over Streamable HTTP, stateless, answering with plain
// JSON bodies. It speaks the 2025 revisions (an initialize handshake that negotiates the
// version, then the MCP-Protocol-Version header) and the stateless 2026-07-28 revision (every
// request carries its version, capabilities and optional client information in _meta; results
// carry resultType; server/discover describes the server). It knows nothing of workflows: the
// tools come in as a ToolSet, and tool arguments are checked against each tool's input schema
// before the tool runs.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tw::agent::mcp {

inline constexpr std::string_view kStatelessVersion = "2026-07-28";
// Every version we speak, newest first; the ones before kStatelessVersion use initialize.
inline constexpr std::array<std::string_view, 3> kVersions = {"2026-07-28", "2025-11-25",
                                                              "2025-06-18"};
// The newest version of the initialize handshake: the answer to an unknown requested version.
inline constexpr std::string_view kNewestHandshakeVersion = "2025-11-25";
// Header used when a 2025 request names no version of its own.
inline constexpr std::string_view kDefaultHeaderVersion = "2025-03-26";

// JSON-RPC and MCP error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kBadRequest = -32000;  // the 2025 transport's refusals
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedVersion = -32022;

inline constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
};

// What a tool call knows of the HTTP request it came with.
struct CallContext {
  std::string authorization;  // the Authorization header
};

// A tool's answer: a result value (JSON) or a tool error with its message.
struct ToolResult {
  bool isError = false;
  std::string text;       // the error message, or the result as JSON text
  json::RawJson value;    // the result value, for structuredContent when it is an object
  static ToolResult error(std::string message) { return ToolResult{true, std::move(message), {}}; }
  static ToolResult of(json::RawJson v) {
    std::string text = v.text;
    return ToolResult{false, std::move(text), std::move(v)};
  }
};

using ToolFn = std::function<ToolResult(const CallContext&, const json::Tree& arguments)>;

struct Tool {
  std::string name;
  std::string title;  // may be empty
  std::string description;
  json::RawJson inputSchema;
  ToolFn call;
};

// A tool made ready for serving: its listing entry rendered once and its schema parsed once.
struct PreparedTool {
  Tool tool;
  std::string listing;  // the tools/list entry as JSON text
  std::shared_ptr<const json::Tree> schema;
};
std::shared_ptr<const PreparedTool> prepare(Tool tool);

// The tools one request sees, in listing order, and what to answer for a name not among them
// (nullopt: the protocol's "unknown tool" error).
struct ToolSet {
  std::vector<std::shared_ptr<const PreparedTool>> tools;
  std::function<std::optional<ToolResult>(const std::string& name)> missing;
};

// One HTTP request to the endpoint, already read.
struct Incoming {
  std::string method;               // HTTP method
  std::string contentType;          // as sent
  std::string versionHeader;        // MCP-Protocol-Version
  std::string methodHeader;         // Mcp-Method
  std::string body;
  bool bodyTooLarge = false;        // reading stopped at a size limit
  std::optional<std::string> bodyError;  // reading failed otherwise
  CallContext call;
};

struct Outgoing {
  int status = 200;
  std::string body;    // JSON text, empty for 202 and 405
  std::string allow;   // the Allow header of a 405
};

// A JSON-RPC request as the visit count sees it.
struct RpcRequest {
  std::string method;
  const json::Tree* params = nullptr;  // may be null
  std::string version;                 // the protocol version the request runs under
};

// Whether a handled exchange counts as a client's visit, and the client name it announced
// ("" when it counts without one). Successful initialize (with a client name), tools/list,
// tools/call without a tool error, and server/discover count; the last three take the name
// from the request's _meta client information, and without it count only from the stateless
// revision on.
std::optional<std::string> observedClient(const RpcRequest& req, bool succeeded, bool toolError);

// Told about every counted exchange with the announced name.
using VisitFn = std::function<void(const std::string& client)>;

class Endpoint {
 public:
  explicit Endpoint(ServerInfo info);
  // Answers one HTTP request: 405 for anything but POST, 202 for notifications and responses,
  // 413 for a body over the limit, 415 for a body that is not JSON, 400 for malformed
  // JSON-RPC, else the JSON-RPC response.
  Outgoing serve(const Incoming& in, const ToolSet& tools, const VisitFn& visit) const;

 private:
  ServerInfo info_;
  std::string serverInfoJson_;
  std::string capabilitiesJson_;
};

}  // namespace tw::agent::mcp
