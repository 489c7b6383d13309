// The agent interface's in-process costs: the design schema document, the design preview of a
// 20-step definition (no code steps, so no compile checks) and the reply encoding around it.
#include <benchmark/benchmark.h>

#include "agent/preview.h"
#include "agent/schema.h"

namespace {

tw::engine::Workflow twentySteps() {
  using tw::engine::Node;
  tw::engine::Workflow w;
  w.id = "bench-preview";
  w.name = "预览";
  w.trigger = "manual";
  w.inputs.push_back({.key = "topic", .label = "主题", .type = "text", .optional = true});
  w.schedule = tw::engine::DailySchedule{.time = "09:00", .timezone = "Asia/Shanghai"};
  for (int i = 0; i < 19; ++i) {
    Node n{.id = "s" + std::to_string(i),
           .name = "步骤 " + std::to_string(i),
           .next = i == 18 ? "done" : "s" + std::to_string(i + 1)};
    switch (i % 4) {
      case 0:
        n.kind = "public_json";
        n.url = "https://api.example.com/v1/items?page=" + std::to_string(i);
        break;
      case 1:
        n.kind = "write_json";
        n.path = "out" + std::to_string(i) + ".json";
        break;
      case 2:
        n.kind = "read_json";
        n.path = "in" + std::to_string(i) + ".json";
        break;
      default:
        n.kind = "send_scheduled_mail";
        n.recipient = "team@example.com";
        break;
    }
    w.nodes.push_back(n);
  }
  w.nodes.push_back(Node{.id = "done", .name = "完成", .kind = "end"});
  return w;
}

void BM_SchemaDocument(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tw::agent::SchemaDocument().size());
}
BENCHMARK(BM_SchemaDocument);

void BM_Preview20Steps(benchmark::State& state) {
  auto w = twentySteps();
  if (auto p = tw::agent::Preview(w); !p) state.SkipWithError(p.error().message().c_str());
  for (auto _ : state) {
    auto p = tw::agent::Preview(w);
    benchmark::DoNotOptimize(tw::json::encode(*p));
  }
}
// Medians of five runs stand for the p50 of a call.
BENCHMARK(BM_Preview20Steps)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
