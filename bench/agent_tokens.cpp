// The agent token check as the guard runs it on every agent request: the digest of the token
// and one look-up in the workspace database. Also the digest alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "agent/token_digest.h"
#include "local/store.h"

namespace {

struct Workspace {
  std::string dir;
  std::shared_ptr<tw::local::Store> store;
  Workspace() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data()) ? pattern : std::string();
    auto opened = tw::local::OpenWithVault(dir, std::make_shared<tw::platform::MemoryVault>());
    if (opened) store = *opened;
  }
  ~Workspace() {
    if (store) store->Close();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_TokenDigest(benchmark::State& state) {
  const std::string token(64, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(tw::agent::DigestToken(token));
}
BENCHMARK(BM_TokenDigest);

void BM_HasToken(benchmark::State& state) {
  Workspace ws;
  if (!ws.store) return state.SkipWithError("workspace did not open");
  // A few tokens besides the one checked, as after setting up several clients.
  for (int i = 0; i < 8; ++i) (void)ws.store->CreateClientToken("c" + std::to_string(i));
  auto token = ws.store->CreateClientToken("codex");
  if (!token || !ws.store->HasToken(*token)) return state.SkipWithError("token not accepted");
  const std::string wrong(64, 'f');
  bool valid = state.range(0) == 1;
  for (auto _ : state) benchmark::DoNotOptimize(ws.store->HasToken(valid ? *token : wrong));
}
BENCHMARK(BM_HasToken)->Arg(1)->Arg(0)->ArgName("valid")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
