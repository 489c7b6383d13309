// The MCP endpoint without the HTTP layer: tools/list with 200 published workflows (the
// per-request refresh included), and a call of a workflow tool whose workflow has two local
// file steps, which answers "succeeded" in the one call (the fsyncs of its checkpoints
// included).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "agent/agent_store.h"
#include "agent/mcp/protocol.h"
#include "agent/mcp/tools.h"
#include "local/store.h"

namespace {

using namespace tw;

struct Workspace {
  std::string dir;
  std::shared_ptr<local::Store> store;
  Workspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data()) ? pattern : std::string();
    auto opened = local::OpenWithVault(dir, std::make_shared<platform::MemoryVault>());
    if (opened) store = *opened;
  }
  ~Workspace() {
    if (store) store->Close();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

engine::Workflow fileFlow(const std::string& id) {
  auto w = engine::decodeWorkflow(R"({"id":")" + id + R"(","name":"文件","trigger":"manual",)"
                                  R"("inputs":[{"key":"count","label":"数量","type":"number"}],)"
                                  R"("nodes":[{"id":"write","name":"写入","kind":"write_json","path":")" +
                                  id + R"(.json","next":"read"},)"
                                  R"({"id":"read","name":"读取","kind":"read_json","path":")" + id +
                                  R"(.json","next":"done"},{"id":"done","name":"完成","kind":"end"}]})");
  return w ? *w : engine::Workflow{};
}

bool publish(local::Store& s, const std::string& id) {
  auto v = s.Draft(fileFlow(id));
  return v && s.Publish(id, *v);
}

std::string listRequest() {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{)"
         R"("io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
         R"("io.modelcontextprotocol/clientCapabilities":{}}}})";
}

void BM_ToolsList200(benchmark::State& state) {
  Workspace ws;
  if (!ws.store) return state.SkipWithError("workspace did not open");
  for (int i = 0; i < 200; ++i)
    if (!publish(*ws.store, "flow-" + std::to_string(i))) return state.SkipWithError("publish failed");
  auto store = agent::WorkspaceStore([s = ws.store] { return s; });
  agent::mcp::ToolRegistry registry(store);
  agent::mcp::Endpoint endpoint({"tarnwheel2", "1", ""});
  agent::mcp::Incoming in{.method = "POST", .contentType = "application/json", .body = listRequest()};
  std::size_t size = 0;
  for (auto _ : state) {
    auto tools = registry.refresh();
    if (!tools) return state.SkipWithError("refresh failed");
    auto out = endpoint.serve(in, *tools, {});
    size = out.body.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ToolsList200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WorkflowToolCall(benchmark::State& state) {
  Workspace ws;
  if (!ws.store || !publish(*ws.store, "two-files")) return state.SkipWithError("setup failed");
  auto store = agent::WorkspaceStore([s = ws.store] { return s; });
  agent::mcp::ToolRegistry registry(store);
  agent::mcp::Endpoint endpoint({"tarnwheel2", "1", ""});
  auto tools = registry.refresh();
  if (!tools) return state.SkipWithError("refresh failed");
  std::string name;
  for (const auto& t : tools->tools)
    if (t->tool.name.starts_with("wf_")) name = t->tool.name;
  agent::mcp::Incoming in{
      .method = "POST",
      .contentType = "application/json",
      .body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
              R"(","arguments":{"count":3}}})",
      .call = {.authorization = "Bearer " + std::string(64, 'a')}};
  for (auto _ : state) {
    auto set = registry.refresh();
    auto out = endpoint.serve(in, *set, {});
    if (out.body.find(R"(\"status\":\"succeeded\")") == std::string::npos)
      return state.SkipWithError(("not succeeded in one call: " + out.body).c_str());
  }
}
BENCHMARK(BM_WorkflowToolCall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
