// Fuzzing of request decoding: strict bodies, the first-value split, query and path values,
// decimals, download names, byte ranges and the router. Each input runs through `fuzzOne`,
// which checks invariants and must never crash (run under ASan/UBSan in the sanitizer build).
//
// The driver is a bounded mutation loop inside GoogleTest (our compiler has no libFuzzer);
// TW_FUZZ_SECONDS sets its time (default 3), TW_FUZZ_SEED its seed. Built with
// -DTW_LIBFUZZER the same `fuzzOne` is the libFuzzer entry point instead.
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../unit/server/fake_http.h"
#include "base/json.h"
#include "server/public_files.h"
#include "server/respond.h"
#include "server/router.h"

namespace tw::server::fuzz {

struct Selection {
  std::string id;
  std::string status;
  std::string updatedAt;
};
BOOST_DESCRIBE_STRUCT(Selection, (), (id, status, updatedAt))

struct Ignore {
  std::vector<Selection> runs;
};
BOOST_DESCRIBE_STRUCT(Ignore, (), (runs))

struct Start {
  bool sendMail = false;
  std::int64_t version = 0;
  std::map<std::string, json::RawJson> inputs;
  std::string directory;
};
BOOST_DESCRIBE_STRUCT(Start, (), (sendMail, version, inputs, directory))

struct Retry {
  Start start;
  std::string expectedUpdatedAt;
};
BOOST_DESCRIBE_STRUCT(Retry, (), (start, expectedUpdatedAt))

namespace {

std::string_view gInput;  // the input in progress, shown when an invariant fails

[[noreturn]] void invariantFailed(const char* what) {
  std::fprintf(stderr, "fuzz invariant failed: %s\ninput (%zu bytes):", what, gInput.size());
  for (unsigned char c : gInput) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

#define FUZZ_CHECK(cond)                 \
  do {                                   \
    if (!(cond)) invariantFailed(#cond); \
  } while (0)

template <class T>
void decodeAndRoundTrip(std::string_view text) {
  T first;
  BodyError e = decodeOne(text, first);
  if (e != BodyError::None) return;
  // What was accepted encodes to something that is accepted again, unchanged.
  std::string again = json::encode(first);
  T second;
  FUZZ_CHECK(decodeOne(again, second) == BodyError::None);
  FUZZ_CHECK(json::encode(second) == again);
}

const unsigned char kData[] = "0123456789abcdefghij";
const EmbeddedFile kFiles[] = {{"index.html", kData, sizeof kData - 1}};

}  // namespace

void fuzzOne(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  gInput = in;

  decodeAndRoundTrip<Ignore>(in);
  decodeAndRoundTrip<Start>(in);
  decodeAndRoundTrip<Retry>(in);

  FirstValue f = splitFirstValue(in);
  if (f.ok) {
    FUZZ_CHECK(f.value.data() >= in.data());
    FUZZ_CHECK(f.value.data() + f.value.size() + f.rest.size() == in.data() + in.size());
    FUZZ_CHECK(!f.value.empty());
  }

  // The body path with a limit somewhere inside the input.
  {
    testing::FakeRequest r("POST", "/x", std::string(in));
    testing::Recorder w;
    Start dest;
    bool ok = limitedBody(w, r.req, dest, size / 2 + 1);
    FUZZ_CHECK(ok == (w.body.empty()));
    if (!ok) FUZZ_CHECK(w.status() == 400);
  }

  if (auto v = parseDecimal(in)) {
    // The text is the number: sign, then digits without leading zeros.
    std::string_view d = in;
    bool negative = false;
    if (d[0] == '+' || d[0] == '-') {
      negative = d[0] == '-';
      d.remove_prefix(1);
    }
    while (d.size() > 1 && d[0] == '0') d.remove_prefix(1);
    std::string expect = (negative && d != "0" ? "-" : "") + std::string(d);
    FUZZ_CHECK(std::to_string(*v) == expect);
  }
  (void)queryValue(in, "page");
  (void)unescapePath(in);

  std::string cd = attachmentDisposition(in);
  FUZZ_CHECK(cd.find('\r') == std::string::npos && cd.find('\n') == std::string::npos);

  // Byte ranges against a 20-byte file.
  {
    testing::FakeRequest r("GET", "/");
    r.header("Range", in);
    testing::Recorder w;
    serveFiles(kFiles, r.req, w);
    int s = w.status();
    FUZZ_CHECK(s == 200 || s == 206 || s == 416);
    if (s == 206 && w.header("Content-Type").rfind("multipart/", 0) != 0)
      FUZZ_CHECK(w.body.size() >= 1 && w.body.size() <= 20);
    if (s == 200) FUZZ_CHECK(w.body.size() == 20);
  }

  // The input as a request target.
  {
    Router router;
    std::string hit;
    router.handle("GET /api/runs/{id}/files/{name}",
                  [&](Request&, ResponseWriter&, const PathValues& v) {
                    hit = std::string(v.get("id")) + "|" + std::string(v.get("name"));
                  });
    router.handle("/api/", [&](Request&, ResponseWriter&) { hit = "api"; });
    testing::FakeRequest r("GET", std::string(in));
    testing::Recorder w;
    router.serve(r.req, w);
    if (hit.empty()) FUZZ_CHECK(w.status() == 404);
  }
}

}  // namespace tw::server::fuzz

#ifdef TW_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tw::server::fuzz::fuzzOne(data, size);
  return 0;
}
#else
#include <gtest/gtest.h>

namespace tw::server::fuzz {
namespace {

const char* const kSeeds[] = {
    R"({"runs":[{"id":"a","status":"failed","updatedAt":"2024-01-01T00:00:00Z"}]})",
    R"({"sendMail":true,"version":2,"inputs":{"n":1.50,"s":"x","o":{"a":[1,2]}},"directory":"/"})",
    R"({"start":{"inputs":{}},"expectedUpdatedAt":"t"}{"x":1})",
    R"({"VERSION":1e2, "Inputs": null})",
    "bytes=0-4,-3,10-",
    "bytes=-0",
    "/api/runs/a%2Fb/files/%E5%91%A8.md",
    "page=2&anchor=-1",
    "-9223372036854775808",
    "\"\\u00e9\\ud800\" ]",
    "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
};

std::string mutate(std::string s, std::mt19937_64& rng) {
  static const char* const tokens[] = {
      "{",     "}",        "[",          "]",    "\"",  ":",  ",",      "\\",       "null",
      "1e999", "-",        "0",          "%",    "%zz", "/",  "bytes=", "\xe5\x91", " ",
      "\n",    "\"runs\"", "\"inputs\"", "true", "{}",  "[]", "\\u0000"};
  std::uniform_int_distribution<int> op(0, 5);
  int rounds = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < rounds; ++i) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (op(rng)) {
      case 0:
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 4);
        break;
      case 1:
        s.insert(pos, 1, static_cast<char>(rng() & 0xff));
        break;
      case 2:
        s.insert(pos, tokens[rng() % std::size(tokens)]);
        break;
      case 3:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng() & 0xff);
        break;
      case 4:
        if (!s.empty()) {
          std::size_t a = rng() % s.size(), n = 1 + rng() % std::min<std::size_t>(s.size() - a, 16);
          s.insert(pos, s.substr(a, n));
        }
        break;
      default:
        s = s.substr(0, pos);
        break;
    }
  }
  if (s.size() > 4096) s.resize(4096);
  return s;
}

TEST(RequestDecodeFuzz, BoundedMutationRun) {
  double seconds = 3;
  if (const char* e = std::getenv("TW_FUZZ_SECONDS")) seconds = std::atof(e);
  std::uint64_t seed = std::random_device{}();
  if (const char* e = std::getenv("TW_FUZZ_SEED")) seed = std::strtoull(e, nullptr, 10);
  std::printf("fuzz: seed %llu (TW_FUZZ_SEED repeats it)\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  std::vector<std::string> pool(std::begin(kSeeds), std::end(kSeeds));
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t runs = 0;
  for (const auto& s : pool) fuzzOne(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  while (std::chrono::steady_clock::now() < until) {
    std::string input = mutate(pool[rng() % pool.size()], rng);
    fuzzOne(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    if (pool.size() < 512 && rng() % 8 == 0) pool.push_back(std::move(input));
    ++runs;
  }
  RecordProperty("runs", static_cast<int>(runs));
  RecordProperty("seed", std::to_string(seed));
  std::printf("fuzz: %zu inputs, seed %llu\n", runs, static_cast<unsigned long long>(seed));
  SUCCEED();
}

}  // namespace
}  // namespace tw::server::fuzz
#endif
