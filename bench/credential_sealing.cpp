// Sealing and opening one credential secret with the workspace master key (target: at most
// 20 µs each), for a typical API key and for the largest secret allowed.
#include <benchmark/benchmark.h>

#include <string>

#include "local/sealing.h"

namespace {

using tw::local::Bytes;

const std::string kContext = tw::local::secretContext(
    "openai", "OpenAI", "https://api.openai.example", "Authorization", "bearer", "", "");

void BM_Seal(benchmark::State& state) {
  auto cipher = tw::local::credentialCipher(Bytes(32, 7)).value();
  const std::string secret(static_cast<std::size_t>(state.range(0)), 'k');
  for (auto _ : state) {
    auto sealed = cipher.seal(secret, kContext);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_Seal)->Arg(64)->Arg(16384)->Unit(benchmark::kMicrosecond);

void BM_Open(benchmark::State& state) {
  auto cipher = tw::local::credentialCipher(Bytes(32, 7)).value();
  const std::string secret(static_cast<std::size_t>(state.range(0)), 'k');
  const Bytes sealed = cipher.seal(secret, kContext).value();
  for (auto _ : state) {
    auto opened = cipher.open(sealed, kContext);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_Open)->Arg(64)->Arg(16384)->Unit(benchmark::kMicrosecond);

// What a step pays per secret: building the cipher from a key copy, the associated data and
// one open.
void BM_OpenWithSetup(benchmark::State& state) {
  const Bytes key(32, 7);
  const Bytes sealed =
      tw::local::credentialCipher(key).value().seal("sk-0123456789", kContext).value();
  for (auto _ : state) {
    auto cipher = tw::local::credentialCipher(key).value();
    std::string ad = tw::local::secretContext("openai", "OpenAI", "https://api.openai.example",
                                              "Authorization", "bearer", "", "");
    auto opened = cipher.open(sealed, ad);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenWithSetup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
