// The backup's encryption layer: payload throughput both ways (key derivation outside the timed
// loop) and, separately, the cost of one scrypt derivation at the work factor exports use.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/age.h"

namespace {

using namespace tw;

constexpr std::size_t kPayload = 64 << 20;  // 64 MiB per iteration
const std::string kPassword = "benchmark password";

void BM_AgeEncrypt(benchmark::State& state) {
  std::vector<std::uint8_t> block(1 << 20, 0x5a);
  std::size_t sunk = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto enc = age::Encryptor::begin(
        kPassword,
        [&](std::span<const std::uint8_t> b) {
          sunk += b.size();
          return ok();
        },
        10);
    state.ResumeTiming();
    for (std::size_t done = 0; done < kPayload; done += block.size()) (void)(*enc)->write(block);
    (void)(*enc)->finish();
  }
  benchmark::DoNotOptimize(sunk);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_AgeEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgeDecrypt(benchmark::State& state) {
  std::string file;
  {
    auto enc = age::Encryptor::begin(
        kPassword,
        [&](std::span<const std::uint8_t> b) {
          file.append(reinterpret_cast<const char*>(b.data()), b.size());
          return ok();
        },
        10);
    std::vector<std::uint8_t> block(1 << 20, 0x5a);
    for (std::size_t done = 0; done < kPayload; done += block.size()) (void)(*enc)->write(block);
    (void)(*enc)->finish();
  }
  std::vector<std::uint8_t> out(1 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    std::size_t pos = 0;
    auto dec = age::Decryptor::open(
        [&](std::span<std::uint8_t> b) -> Result<std::size_t> {
          std::size_t n = std::min(b.size(), file.size() - pos);
          std::memcpy(b.data(), file.data() + pos, n);
          pos += n;
          return n;
        },
        kPassword);
    state.ResumeTiming();
    while (*(*dec)->read(out) > 0) {
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_AgeDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

// Encryption setup at the export's work factor: one scrypt derivation and the header.
void BM_ScryptWorkFactor18(benchmark::State& state) {
  for (auto _ : state) {
    auto enc = age::Encryptor::begin(kPassword, [](std::span<const std::uint8_t>) { return ok(); });
    benchmark::DoNotOptimize(enc);
  }
}
BENCHMARK(BM_ScryptWorkFactor18)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
