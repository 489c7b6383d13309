// Figures for the local steps: a guarded read, an atomic (fsynced) write, a branch, and the
// listing of a folder with many files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/dispatch.h"

namespace {

namespace fs = std::filesystem;
using namespace tw;
using namespace tw::engine;

struct Folder {
  fs::path dir;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tw-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
  }
  ~Folder() { fs::remove_all(dir); }
};

std::string sampleJson(std::size_t items) {
  std::string s = "{\"items\":[";
  for (std::size_t i = 0; i < items; ++i) {
    if (i) s += ',';
    s += "{\"sku\":\"A-" + std::to_string(i) + "\",\"qty\":" + std::to_string(i % 17) +
         ",\"price\":12.50}";
  }
  return s + "]}";
}

Node step(const char* kind, const char* path) {
  Node n;
  n.id = "s";
  n.kind = kind;
  n.path = path;
  n.next = "t";
  return n;
}

void BM_Branch(benchmark::State& state) {
  Node n = step("branch", "");
  n.next.clear();
  n.whenTrue = "a";
  n.whenFalse = "b";
  json::RawJson in{"{\"match\":true,\"rows\":" + sampleJson(10) + "}"};
  for (auto _ : state) benchmark::DoNotOptimize(Execute(Context::background(), "/", in, n));
}
BENCHMARK(BM_Branch);

void BM_ReadJson(benchmark::State& state) {
  Folder f;
  std::ofstream(f.dir / "data.json") << sampleJson(static_cast<std::size_t>(state.range(0)));
  Node n = step("read_json", "data.json");
  for (auto _ : state) {
    auto r = Execute(Context::background(), f.dir.string(), json::RawJson{"null"}, n);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(fs::file_size(f.dir / "data.json")));
}
BENCHMARK(BM_ReadJson)->Arg(10)->Arg(10000);

void BM_WriteJson(benchmark::State& state) {
  Folder f;
  Node n = step("write_json", "out.json");
  json::RawJson in{sampleJson(static_cast<std::size_t>(state.range(0)))};
  for (auto _ : state) {
    auto r = Execute(Context::background(), f.dir.string(), in, n);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_WriteJson)->Arg(10)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ListDirectory(benchmark::State& state) {
  Folder f;
  for (int i = 0; i < state.range(0); ++i)
    std::ofstream(f.dir / ("file-" + std::to_string(i)))
        << std::string(static_cast<std::size_t>(i % 97), 'x');
  Node n = step("list_directory", "");
  json::RawJson in{"{\"directory\":" + json::quote(f.dir.string()) + "}"};
  for (auto _ : state) {
    auto r = Execute(Context::background(), "/", in, n);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_ListDirectory)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
