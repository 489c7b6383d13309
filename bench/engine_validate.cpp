// Validation of a 50-step definition (code-step compile checks aside: none are used here).
#include <benchmark/benchmark.h>

#include "engine/validate.h"

namespace {

tw::engine::Workflow fiftySteps() {
  using tw::engine::Node;
  tw::engine::Workflow w;
  w.id = "bench";
  w.name = "Bench";
  w.trigger = "manual";
  w.inputs.push_back({.key = "topic", .label = "主题", .type = "text"});
  for (int i = 0; i < 49; ++i) {
    Node n{
        .id = "步骤" + std::to_string(i), .name = "step", .next = "步骤" + std::to_string(i + 1)};
    switch (i % 5) {
      case 0:
        n.kind = "public_json";
        n.url = "https://api.example.com/v1/items?page=" + std::to_string(i);
        break;
      case 1:
        n.kind = "write_json";
        n.path = "out" + std::to_string(i) + ".json";
        break;
      case 2:
        n.kind = "http_json";
        n.url = "https://data.example.org/x";
        n.credential = "k" + std::to_string(i);
        break;
      case 3:
        n.kind = "send_scheduled_mail";
        n.recipient = "team@example.com";
        break;
      default:
        n.kind = "model_json";
        n.credential = "llm";
        n.prompt = "Summarise the input.";
        break;
    }
    w.nodes.push_back(n);
  }
  w.nodes.push_back(Node{.id = "步骤49", .kind = "end"});
  return w;
}

void BM_Validate50Steps(benchmark::State& state) {
  auto w = fiftySteps();
  if (!tw::engine::Validate(w)) state.SkipWithError("definition should be valid");
  for (auto _ : state) benchmark::DoNotOptimize(tw::engine::Validate(w));
}
BENCHMARK(BM_Validate50Steps)->Unit(benchmark::kMicrosecond);

void BM_Capabilities50Steps(benchmark::State& state) {
  auto w = fiftySteps();
  for (auto _ : state) benchmark::DoNotOptimize(tw::engine::Capabilities(w));
}
BENCHMARK(BM_Capabilities50Steps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
