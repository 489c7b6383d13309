#include <gtest/gtest.h>

#include "agent/mcp/protocol.h"

namespace tw::agent::mcp {
namespace {

const std::string kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

ToolSet sampleTools() {
  ToolSet set;
  set.tools.push_back(prepare(Tool{
      "echo", "Echo", "Returns its text.",
      json::RawJson{R"({"type":"object","properties":{"text":{"type":"string","minLength":1}},"required":["text"],"additionalProperties":false})"},
      [](const CallContext& c, const json::Tree& args) {
        if (args.find("text")->text == "fail") return ToolResult::error("它失败了");
        return ToolResult::of(json::RawJson{R"({"text":)" + json::quote(args.find("text")->text) +
                                            R"(,"auth":)" + json::quote(c.authorization) + "}"});
      }}));
  set.missing = [](const std::string& name) -> std::optional<ToolResult> {
    if (name.starts_with("wf_")) return ToolResult::error("状态已变化，请刷新后再试");
    return std::nullopt;
  };
  return set;
}

Outgoing post(const std::string& body, std::string versionHeader = "",
              std::vector<std::string>* visits = nullptr, std::string contentType = "application/json") {
  Endpoint e(ServerInfo{"tarnwheel2", "1", "Read the schema."});
  Incoming in;
  in.method = "POST";
  in.contentType = std::move(contentType);
  in.versionHeader = std::move(versionHeader);
  in.body = body;
  in.call.authorization = "Bearer t";
  VisitFn visit;
  if (visits) visit = [visits](const std::string& c) { visits->push_back(c); };
  return e.serve(in, sampleTools(), visit);
}

TEST(McpProtocol, Framing) {
  struct Case {
    std::string what;
    std::string body;
    std::string header;
    int status;
    std::string contains;
  } cases[] = {
      {"parse error", "{", "", 400, R"("id":null,"error":{"code":-32700)"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "", 400, R"("code":-32600)"},
      {"not an object", "3", "", 400, R"("code":-32600)"},
      {"wrong jsonrpc", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", "", 400, R"("id":1,"error":{"code":-32600)"},
      {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "", 400, R"("code":-32600)"},
      {"params not object", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})", "", 400, R"("code":-32602)"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "", 202, ""},
      {"response", R"({"jsonrpc":"2.0","id":9,"result":{}})", "", 202, ""},
      {"ping", R"({"jsonrpc":"2.0","id":"a","method":"ping"})", "", 200, R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", "", 200, R"("code":-32601)"},
      {"unknown header version", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "1999-01-01", 400, R"("code":-32000)"},
      {"stateless header without meta", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "2026-07-28", 400, R"("code":-32602)"},
      {"known header", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", "2025-06-18", 200, R"("tools":[{"name":"echo")"},
  };
  for (const auto& c : cases) {
    Outgoing out = post(c.body, c.header);
    EXPECT_EQ(out.status, c.status) << c.what << ": " << out.body;
    if (c.contains.empty()) {
      EXPECT_EQ(out.body, "") << c.what;
    } else {
      EXPECT_NE(out.body.find(c.contains), std::string::npos) << c.what << ": " << out.body;
    }
  }
}

TEST(McpProtocol, HttpAnswers) {
  Endpoint e(ServerInfo{"tarnwheel2", "1", ""});
  for (const char* method : {"GET", "DELETE", "PUT"}) {
    Incoming in;
    in.method = method;
    Outgoing out = e.serve(in, {}, {});
    EXPECT_EQ(out.status, 405) << method;
    EXPECT_EQ(out.allow, "POST");
  }
  Incoming big;
  big.method = "POST";
  big.contentType = "application/json";
  big.bodyTooLarge = true;
  EXPECT_EQ(e.serve(big, {}, {}).status, 413);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "", nullptr, "text/plain").status, 415);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "", nullptr, "Application/JSON; charset=utf-8").status, 200);
}

TEST(McpProtocol, Versions) {
  struct Case {
    std::string asked;
    std::string answered;
  } cases[] = {{"2025-06-18", "2025-06-18"},
               {"2025-11-25", "2025-11-25"},
               {"2024-11-05", "2025-11-25"},
               {"2026-07-28", "2025-11-25"},  // the stateless revision has no handshake
               {"", "2025-11-25"}};
  for (const auto& c : cases) {
    Outgoing out = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                        c.asked + R"(","capabilities":{},"clientInfo":{"name":"x","version":"1"}}})");
    EXPECT_EQ(out.status, 200);
    EXPECT_NE(out.body.find(R"("protocolVersion":")" + c.answered + R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"tarnwheel2","version":"1"},"instructions":"Read the schema.")"),
              std::string::npos)
        << c.asked << ": " << out.body;
    EXPECT_EQ(out.body.find("resultType"), std::string::npos);
  }

  // Stateless: discovery, resultType and the cache hints, the server's identity in _meta.
  Outgoing discover = post(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + kMeta + "}}");
  EXPECT_EQ(discover.body,
            R"({"jsonrpc":"2.0","id":1,"result":{"supportedVersions":["2026-07-28","2025-11-25","2025-06-18"],)"
            R"("capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"tarnwheel2","version":"1"},)"
            R"("instructions":"Read the schema.","resultType":"complete","ttlMs":0,"cacheScope":"private",)"
            R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tarnwheel2","version":"1"}}}})");
  Outgoing list = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{)" + kMeta + "}}", "2026-07-28");
  EXPECT_NE(list.body.find(R"("resultType":"complete","ttlMs":0,"cacheScope":"private")"), std::string::npos);

  struct Bad {
    std::string params;
    std::string header;
    std::string contains;
  } bad[] = {
      {R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01","io.modelcontextprotocol/clientCapabilities":{}})",
       "", R"("code":-32022,"message":"Unsupported protocol version: 2027-01-01","data":{"supported":["2026-07-28","2025-11-25","2025-06-18"],"requested":"2027-01-01"})"},
      {R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})", "", R"("code":-32602)"},
      {R"("_meta":{"io.modelcontextprotocol/protocolVersion":7})", "", R"("code":-32602)"},
      {kMeta, "2025-11-25", R"("code":-32020)"},
  };
  for (const auto& b : bad) {
    Outgoing out = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{)" + b.params + "}}", b.header);
    EXPECT_EQ(out.status, 400) << b.params;
    EXPECT_NE(out.body.find(b.contains), std::string::npos) << out.body;
  }
}

TEST(McpProtocol, ToolCalls) {
  auto call = [](const std::string& name, const std::string& args) {
    return post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
                R"(","arguments":)" + args + "}}")
        .body;
  };
  EXPECT_EQ(call("echo", R"({"text":"<a>"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"text\":\"\\u003ca\\u003e\",\"auth\":\"Bearer t\"}"}],)"
            R"("structuredContent":{"text":"\u003ca\u003e","auth":"Bearer t"},"isError":false}})");
  EXPECT_EQ(call("echo", R"({"text":"fail"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"它失败了"}],"isError":true}})");
  EXPECT_NE(call("echo", R"({"text":""})").find(
                R"("text":"Invalid arguments for tool echo: /text: must have at least 1 characters"}],"isError":true)"),
            std::string::npos);
  EXPECT_NE(call("echo", R"({"text":"a","x":1})").find("/x: property is not allowed"), std::string::npos);
  EXPECT_NE(call("wf_gone_0123456789_v1", "{}").find(R"("text":"状态已变化，请刷新后再试"}],"isError":true)"),
            std::string::npos);
  EXPECT_NE(call("nope", "{}").find(R"("error":{"code":-32602,"message":"Unknown tool: nope")"), std::string::npos);
  EXPECT_NE(call("echo", "[1]").find(R"("code":-32602)"), std::string::npos);
}

TEST(McpProtocol, Visits) {
  const std::string info = R"("io.modelcontextprotocol/clientInfo":{"name":"claude-code","version":"1"})";
  const std::string stateless =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},)" + info + "}";
  struct Case {
    std::string what;
    std::string body;
    std::string header;
    std::vector<std::string> visits;
  } cases[] = {
      {"initialize with a name", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"cursor","version":"1"}}})", "", {"cursor"}},
      {"initialize without a name", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})", "", {}},
      {"2025 listing", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "2025-11-25", {}},
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + stateless + "}}", "", {}},
      {"stateless listing with a name", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + stateless + "}}", "", {"claude-code"}},
      {"stateless listing without one", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + kMeta + "}}", "", {""}},
      {"discovery", R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + kMeta + "}}", "", {""}},
      {"call", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"a"},)" + stateless + "}}", "", {"claude-code"}},
      {"tool error", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"fail"},)" + stateless + "}}", "", {}},
      {"failed request", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope",)" + stateless + "}}", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> visits;
    post(c.body, c.header, &visits);
    EXPECT_EQ(visits, c.visits) << c.what;
  }
}

}  // namespace
}  // namespace tw::agent::mcp
