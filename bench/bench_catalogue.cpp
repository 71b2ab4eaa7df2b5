// What reading a database's catalogue costs as the messages grow.
//
// Databases of N = 1,500, 3,000 and 6,000 messages, each with one channel
// (C1 ... CN, one per message) and 100 rows, and a channel script naming
// every channel. Timed at each N:
//
//   Open       OpenDataFile with that script (resolution, checks, bounds and
//              the positioning at the start).
//   FirstJump  the first JumpBeforeTimestamp after an open, which learns
//              every table.
//   Export     ExportToMdf to ".mf4" (one data group per message).
//
// Target: doubling N at most doubles each cost, so the 6,000 / 3,000 ratio
// of each is at most 2.3, in wall time and in the calling thread's
// processor time (which leaves out what other processes take, though not
// the caches they share). SmallOpen opens the two-message database of the
// tests' size, for comparing one build with another: the catalogue's cost
// must not weigh on a small database.
//
// After the runs the medians of the repetitions and their ratios are
// printed.

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "RatioReporter.h"
#include "SignalDbFixture.h"
#include "interface/MDF2DB.h"
#include "interface/ZELDataFileInterface.h"

namespace {

constexpr double kStart = 400000000.0;
constexpr int kRows = 100;
constexpr int kSizes[] = {1500, 3000, 6000};

struct CatalogueDb {
  tlbtest::TempDir dir;
  std::string path = dir.File("catalogue.db");
  std::string script;

  explicit CatalogueDb(int messages) {
    tlbtest::FxDatabase layout;
    script = "{\"Channels\": [";
    for (int m = 1; m <= messages; ++m) {
      const std::string name = "C" + std::to_string(m);
      tlbtest::FxMessage message = tlbtest::Msg("M" + std::to_string(m), "CAN1", {tlbtest::Sig(name)}, {});
      message.generatedRows = kRows;
      message.generate = [m](size_t r, double* row) {
        row[0] = kStart + 0.01 * static_cast<double>(r);
        row[1] = m + static_cast<double>(r);
      };
      layout.messages.push_back(std::move(message));
      script += (m > 1 ? ", {\"name\": \"" : "{\"name\": \"") + name + "\"}";
    }
    script += "]}";
    tlbtest::WriteSignalDb(path, layout);
  }
};

const CatalogueDb& Db(int messages) {
  static std::map<int, std::unique_ptr<CatalogueDb>> dbs;
  auto& db = dbs[messages];
  if (!db) db = std::make_unique<CatalogueDb>(messages);
  return *db;
}

// The tests' size: two messages, three channels.
const CatalogueDb& SmallDb() {
  static CatalogueDb db(2);
  return db;
}

// Wall and processor time of one timed call (the benchmark's own CPU column
// would count the untimed open and close around it too).
class Timing {
 public:
  Timing() : wall_(std::chrono::steady_clock::now()), cpu_(ThreadCpu()) {}
  // Ends the timing: the wall time becomes the iteration's, the processor
  // time is summed for the "cpu_ms" counter.
  void End(benchmark::State& state, double& cpuMs) const {
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count());
    cpuMs += (ThreadCpu() - cpu_) * 1000.0;
  }

 private:
  static double ThreadCpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

// The mean processor time per call, as the counter the summary reads.
void NoteCpu(benchmark::State& state, double cpuMs) {
  state.counters["cpu_ms"] = state.iterations() > 0 ? cpuMs / static_cast<double>(state.iterations()) : 0.0;
}

// An open data file for the length of a scope.
struct Opened {
  double* values = nullptr;
  double* stamps = nullptr;
  int count = 0;
  int tsCount = 0;
  bool ok;
  explicit Opened(const CatalogueDb& db)
      : ok(OpenDataFile(db.path.c_str(), db.script.c_str(), &values, &count, &stamps, &tsCount) == kStart) {}
  ~Opened() {
    if (ok) CloseDataFile(values, count);
  }
};

void Open(benchmark::State& state) {
  const CatalogueDb& db = Db(static_cast<int>(state.range(0)));
  double cpuMs = 0.0;
  for (auto _ : state) {
    const Timing timing;
    double* values = nullptr;
    double* stamps = nullptr;
    int count = 0, tsCount = 0;
    const bool ok = OpenDataFile(db.path.c_str(), db.script.c_str(), &values, &count, &stamps, &tsCount) == kStart;
    timing.End(state, cpuMs);
    if (!ok || count != state.range(0)) {
      state.SkipWithError("OpenDataFile failed");
      return;
    }
    CloseDataFile(values, count);
  }
  NoteCpu(state, cpuMs);
}

void FirstJump(benchmark::State& state) {
  const CatalogueDb& db = Db(static_cast<int>(state.range(0)));
  double cpuMs = 0.0;
  for (auto _ : state) {
    Opened file(db);
    if (!file.ok) {
      state.SkipWithError("OpenDataFile failed");
      return;
    }
    const Timing timing;
    const double landed = JumpBeforeTimestamp(file.values, file.count, kStart + 0.5);
    timing.End(state, cpuMs);
    if (landed != kStart + 0.5) {
      state.SkipWithError("the jump landed elsewhere");
      return;
    }
  }
  NoteCpu(state, cpuMs);
}

void Export(benchmark::State& state) {
  const CatalogueDb& db = Db(static_cast<int>(state.range(0)));
  const std::string out = db.dir.File("out.mf4");
  double cpuMs = 0.0;
  for (auto _ : state) {
    const Timing timing;
    const int written = ExportToMdf(db.path.c_str(), out.c_str());
    timing.End(state, cpuMs);
    if (written != 1) {
      state.SkipWithError("ExportToMdf failed");
      return;
    }
  }
  NoteCpu(state, cpuMs);
}

void SmallOpen(benchmark::State& state) {
  const CatalogueDb& db = SmallDb();
  for (auto _ : state) {
    Opened file(db);
    if (!file.ok) {
      state.SkipWithError("OpenDataFile failed");
      return;
    }
  }
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : kSizes) b->Arg(n);
}

// Five repetitions each, of which the summary takes the median: on a shared
// machine one repetition can take twice as long as the next.
BENCHMARK(Open)->Apply(Sizes)->UseManualTime()->Iterations(3)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstJump)->Apply(Sizes)->UseManualTime()->Iterations(3)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Export)->Apply(Sizes)->UseManualTime()->Iterations(3)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallOpen)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : {"Open", "FirstJump", "Export"}) {
    double ms[3];
    for (int i = 0; i < 3; ++i) ms[i] = reporter.Time(std::string(name) + "/" + std::to_string(kSizes[i]));
    if (ms[1] <= 0 || ms[2] <= 0) continue;
    std::printf("%-9s %8.1f ms at 1500, %8.1f ms at 3000, %8.1f ms at 6000; 6000/3000 ratio %.2f (target <= 2.3)\n",
                name, ms[0], ms[1], ms[2], ms[2] / ms[1]);
    double cpu[3];
    for (int i = 0; i < 3; ++i) cpu[i] = reporter.Counter(std::string(name) + "/" + std::to_string(kSizes[i]), "cpu_ms");
    std::printf("%-9s %8.1f ms at 1500, %8.1f ms at 3000, %8.1f ms at 6000 of processor time; ratio %.2f\n", "",
                cpu[0], cpu[1], cpu[2], cpu[2] / cpu[1]);
  }
  const double small = reporter.Time("SmallOpen");
  if (small > 0) std::printf("small open %.1f us\n", small);
  benchmark::Shutdown();
  return 0;
}
