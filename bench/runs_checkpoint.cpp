// Run durability costs on this disk, each beside the fsynced-commit figure it is held against:
//   1. one step checkpoint vs one fsynced SQLite commit (targets: a plain step at most 1.2
//      times, a write step with its file copy at most 1.3 times);
//   2. 3-step runs started back to back vs the run rate their commits alone allow (targets: at
//      least 60 % with steps that pass their input on, at least 45 % with the real steps).
// The machine may be shared, so every ratio is taken side by side: checkpoints alternate with
// baseline commits, and each run pass is framed by baseline commits. CPU time per operation is
// printed too, as it does not drift with the disk.
// "The rate their commits allow" is that of the runs' own statements replayed on one thread right
// after each pass: a run's commits write new rows and the run table's indexes, and on this disk
// cost two to three times a one-row baseline commit, so 5 of those give no rate that even the
// bare statements reach. The share of 5 baseline commits is printed beside it.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "../tests/unit/runs/runs_peer.h"  // the store's private checkpoint and step seam
#include "local/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// CPU time of the calling thread, in microseconds.
double threadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// CPU time of the whole process (every thread, user and system), in microseconds.
double processCpuMicros() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* const kWorkflow = R"({"id":"bench","name":"b","trigger":"manual",
  "nodes":[{"id":"read","name":"r","kind":"read_json","path":"in.json","next":"save"},
           {"id":"save","name":"s","kind":"write_json","path":"out.json","next":"done"},
           {"id":"done","name":"e","kind":"end"}]})";

// A realistic output: a few kilobytes of JSON.
std::string sampleOutput() {
  std::string out = "{\"items\":[";
  for (int i = 0; i < 40; ++i) {
    if (i) out += ',';
    out += "{\"sku\":\"A-" + std::to_string(1000 + i) + "\",\"name\":\"货品" + std::to_string(i) +
           "\",\"stock\":" + std::to_string(i * 3) + ",\"min\":10}";
  }
  return out + "]}";
}

}  // namespace

// The one optional argument is the number of runs in each back-to-back pass (200), more for a
// profile of that part.
int main(int argc, char** argv) {
  using namespace tw;
  using namespace tw::local;
  using Peer = RunsTestPeer;
  tw::testing::TempDir dir;
  auto opened = OpenWithVault(dir.path() + "/ws", std::make_shared<platform::MemoryVault>());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  Store& store = **opened;
  Db& db = Peer::db(store);
  if (!db.run("INSERT INTO revisions (flow, version, body) VALUES ('bench', 1, ?)",
              std::string_view(kWorkflow)) ||
      !db.run("INSERT INTO workflows (id, published) VALUES ('bench', 1)")) {
    std::fprintf(stderr, "publish failed\n");
    return 1;
  }
  // Steps pass their input on; the write step's copy is the output's text.
  StepEngine& e = Peer::stepEngine(store);
  e.execute = [](const Context&, const std::string&, const json::RawJson& in,
                 const engine::Node& node) -> Result<StepDone> {
    return StepDone{in, node.next};
  };
  e.fileContents = [](const engine::Node&, const json::RawJson& out) -> Result<std::string> {
    return out.text;
  };

  // Baseline: one fsynced commit that rewrites one row as large as the run body, same settings,
  // same disk. The value changes every time: SQLite writes nothing for an unchanged row.
  auto base = Db::open(dir.path() + "/baseline.sqlite");
  if (!base || !base->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                           "CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB NOT NULL)")) {
    std::fprintf(stderr, "baseline db failed\n");
    return 1;
  }
  const int rounds = 300;
  // Warm-up rounds first: until the write-ahead log has been checkpointed and is reused, every
  // commit also grows the file, which costs more than the steady state.
  const int warmup = 600;
  const std::string output = sampleOutput();
  std::int64_t baseRound = 0;
  // One baseline commit; its wall and CPU time.
  auto baseline = [&](double* cpu) -> double {
    std::string value = std::to_string(++baseRound) + output + output;  // about a run body's size
    const double c0 = threadCpuMicros();
    auto t0 = Clock::now();
    auto tx = base->begin();
    if (!tx ||
        !base->run("INSERT INTO t (k, v) VALUES ('k', ?) ON CONFLICT(k) DO UPDATE SET "
                   "v = excluded.v",
                   std::string_view(value)) ||
        !tx->commit()) {
      std::fprintf(stderr, "baseline commit failed\n");
      std::exit(1);
    }
    const double wall = micros(Clock::now() - t0);
    if (cpu) *cpu = threadCpuMicros() - c0;
    return wall;
  };

  auto r = store.Start("bench");  // waits for nothing; its worker runs it, then we reuse it
  if (!r) {
    std::fprintf(stderr, "start: %s\n", r.error().message().c_str());
    return 1;
  }
  Peer::waitNoWorker(store, r->id);
  Run run = *Peer::run(store, r->id);

  // Checkpoints of a run with the same output, a plain and a write step in turn, each right
  // after a baseline commit.
  std::vector<double> commits, plain, writes, commitCpu, plainCpu, writesCpu;
  for (int i = -warmup; i < 2 * rounds; ++i) {
    const engine::Node& node = run.nodes[(i + warmup) % 2];
    run.output = json::RawJson{"{\"round\":" + std::to_string(i) + "," + output.substr(1)};
    double baseCpu = 0;
    const double commit = baseline(&baseCpu);
    const double c0 = threadCpuMicros();
    auto t0 = Clock::now();
    if (!Peer::checkpoint(store, run, node)) {
      std::fprintf(stderr, "checkpoint failed\n");
      return 1;
    }
    const double wall = micros(Clock::now() - t0);
    const double cpu = threadCpuMicros() - c0;
    if (i < 0) continue;
    commits.push_back(commit);
    commitCpu.push_back(baseCpu);
    (i % 2 ? writes : plain).push_back(wall);
    (i % 2 ? writesCpu : plainCpu).push_back(cpu);
  }

  const double commit = median(commits);
  const double plainRatio = median(plain) / commit, writeRatio = median(writes) / commit;
  std::printf("run body %zu bytes, step output %zu bytes\n", json::encode(run).size(),
              output.size());
  std::printf("fsynced SQLite commit (median of %zu):   %8.1f us  (CPU %.1f us)\n", commits.size(),
              commit, median(commitCpu));
  std::printf("checkpoint, plain step (median):        %8.1f us  = %.2f x commit  (CPU %.1f us)\n",
              median(plain), plainRatio, median(plainCpu));
  std::printf("checkpoint, write step with copy:       %8.1f us  = %.2f x commit  (CPU %.1f us)\n",
              median(writes), writeRatio, median(writesCpu));
  std::printf("summary: checkpoint of a plain step | %.2f x one fsynced commit | <= 1.2 x\n",
              plainRatio);
  std::printf("summary: checkpoint of a write step with its file copy | %.2f x | <= 1.3 x\n",
              writeRatio);

  // Back-to-back runs: each costs the start's commit, the writing flag's save and one checkpoint
  // per step: 5 fsynced commits. First with the steps passing their input on (the store's own
  // cost), then through the real dispatcher, whose write step also syncs its file and folder.
  // The commit figure they are held against is taken right before and right after each pass.
  const int runsWanted = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int commitsPerRun = 5;
  // The mean is printed beside the median: a pass's rate is a mean, and it pays for the
  // write-ahead log's occasional copy into the database, which the median leaves out.
  double commitSum = 0;
  int commitCount = 0;
  auto commitMedian = [&](int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(baseline(nullptr));
    for (double c : v) commitSum += c;
    commitCount += n;
    return median(v);
  };
  // The same runs' statements replayed one run after another on one thread, with bodies encoded
  // beforehand: the rate the runs' own commits allow (new rows and the run table's indexes
  // included), without the store's threads, locks and encoding. Returns runs per second.
  Run shape = *Peer::run(store, r->id);
  shape.status = "running";
  const std::string fullBody = json::encode(shape);
  shape.steps.clear();
  shape.files.clear();
  shape.output = json::RawJson{"null"};
  shape.current = "read";
  const std::string startBody = json::encode(shape);
  int replayed = 0;
  auto replay = [&](int n) {
    auto tx = [&](auto&& statements) {
      auto t = db.begin();
      if (!t || !statements() || !t->commit()) {
        std::fprintf(stderr, "replay failed\n");
        std::exit(1);
      }
    };
    auto upsertOutput = [&](const std::string& id, const char* node) {
      return db.run("INSERT INTO step_outputs (run, node, body) VALUES (?, ?, ?) "
                    "ON CONFLICT(run, node) DO UPDATE SET body = excluded.body",
                    id, node, std::string_view(output));
    };
    auto updateBody = [&](const std::string& id) {
      return db.run("UPDATE runs SET body = ?2 WHERE id = ?1", id, std::string_view(fullBody));
    };
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "replay%018d", ++replayed);
      const std::string runId = id;
      tx([&] {  // the start
        auto published = db.prepare("SELECT published FROM workflows WHERE id = ?", "bench");
        auto revision =
            db.prepare("SELECT body FROM revisions WHERE flow = ? AND version = ?", "bench", 1);
        return published && published->step() && revision && revision->step() &&
               db.run("INSERT INTO runs (id, flow, body) VALUES (?, ?, ?)", runId, "bench",
                      std::string_view(startBody));
      });
      tx([&] { return upsertOutput(runId, "read") && updateBody(runId); });
      if (!updateBody(runId)) std::exit(1);  // the writing flag, on its own
      tx([&] {
        return upsertOutput(runId, "save") &&
               db.run("INSERT INTO artifacts (run, name, body) VALUES (?, ?, ?) "
                      "ON CONFLICT(run, name) DO UPDATE SET body = excluded.body",
                      runId, "out.json", std::string_view(output)) &&
               updateBody(runId);
      });
      tx([&] { return upsertOutput(runId, "done") && updateBody(runId); });
    }
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
  };
  bool allSucceeded = true;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      Peer::stepEngine(store) = engineSteps();
      std::FILE* f = std::fopen((store.Folder + "/in.json").c_str(), "w");
      std::fputs(output.c_str(), f);
      std::fclose(f);
    }
    commitSum = 0;
    commitCount = 0;
    const double before = commitMedian(100);
    const double cpu0 = processCpuMicros();
    auto t0 = Clock::now();
    std::vector<std::string> ids;
    for (int i = 0; i < runsWanted; ++i) {
      auto started = store.Start("bench");
      if (!started) {
        std::fprintf(stderr, "start: %s\n", started.error().message().c_str());
        return 1;
      }
      ids.push_back(started->id);
    }
    for (const auto& id : ids) Peer::waitNoWorker(store, id);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpuPerRun = (processCpuMicros() - cpu0) / runsWanted;
    const double after = commitMedian(100);
    int succeeded = 0;
    for (const auto& id : ids) {
      auto r = Peer::run(store, id);
      if (r->status == "succeeded") {
        ++succeeded;
      } else {
        std::fprintf(stderr, "run %s: %s %s\n", id.c_str(), r->status.c_str(), r->error.c_str());
      }
    }
    allSucceeded = allSucceeded && succeeded == runsWanted;
    const double allowed = 1e6 / ((before + after) / 2) / commitsPerRun;
    const double runRate = succeeded / seconds;
    const double replayRate = replay(runsWanted);
    const char* name = pass == 0 ? "store only" : "real steps";
    std::printf("fsynced commit before / after the pass:  %.1f / %.1f us (mean of both %.1f us); "
                "5 commits a run allow %.1f runs/s\n",
                before, after, commitSum / commitCount, allowed);
    std::printf("the same runs' statements replayed on one thread right after: %.1f runs/s = "
                "%.0f %% of what 5 commits allow\n",
                replayRate, 100 * replayRate / allowed);
    std::printf("3-step runs back to back, %s: %8.1f runs/s = %.0f %% of the replay, %.0f %% of "
                "5 commits (%d of %d succeeded); CPU %.0f us a run (every thread)\n",
                name, runRate, 100 * runRate / replayRate, 100 * runRate / allowed, succeeded,
                runsWanted, cpuPerRun);
    std::printf("summary: 3-step runs back to back, %s | %.0f %% of the rate their commits allow "
                "(%.0f runs/s; %.0f %% of 5 one-row commits) | >= %s\n",
                name, 100 * runRate / replayRate, runRate, 100 * runRate / allowed,
                pass == 0 ? "60 %" : "45 %");
  }
  // A failed run is reported above; the figures still stand for the runs that finished.
  if (!allSucceeded) std::printf("some runs did not succeed; see the lines above\n");
  return 0;
}
