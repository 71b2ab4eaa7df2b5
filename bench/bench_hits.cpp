// Hit extraction against the stepping it is made of.
//
// One message of 1,000,000 records (every 10 ms) and 20 signals, as the
// builder leaves it: no index on its time; a hit list of 200 hits of 2 s
// spread over the recording. OutputHitsToMdf runs OutputHitsToFile into an
// MDF file; JumpAndStepBaseline opens the same database with the same
// channels and makes the same calls per hit (JumpBeforeTimeStamp to the hit
// start, then GetNextRecord up to its end) and nothing else, opening the
// database anew in every run as the extraction does.
// OutputHitsToMdfIndexed runs the same extraction on a copy of the database
// with the TIME_VAL index (as a forced-rate export leaves it). Targets: the
// extraction takes at most 1.5 times the baseline and at most 2 times the
// extraction on the indexed copy, and its peak memory grows with the points
// it keeps (the points_kb counter), not with the size of the database.
//
// After the runs the ratios of the mean CPU times and of the mean wall
// times are printed. The targets are judged on CPU time: the machines
// this runs on are shared, and the extraction alone waits for its output to
// reach the disk before it answers, which the baseline has no counterpart
// of.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "IndexedCopy.h"
#include "RatioReporter.h"
#include "SignalDbFixture.h"
#include "foundation/LibUtils.h"
#include "interface/HitExtraction.h"
#include "interface/ZELDataFileInterface.h"

namespace {

constexpr size_t kRecords = 1000000;
constexpr int kSignals = 20;
constexpr double kStart = 400000000.0;
constexpr double kStep = 0.01;
constexpr int kHits = 200;
constexpr double kHitLength = 2.0;

double HitStart(int i) { return 20.0 + i * 49.0; }

std::string ChannelsJson() {
  std::string channels = "[";
  for (int s = 1; s <= kSignals; ++s) channels += (s > 1 ? ", " : "") + ("{\"name\": \"S" + std::to_string(s) + "\"}");
  return channels + "]";
}

struct BenchSetup {
  tlbtest::TempDir dir;
  std::string db = dir.File("bench.db");
  std::string indexedDb = dir.File("indexed.db");
  std::string hitList = dir.File("hits.qhf");
  std::string indexedHitList = dir.File("indexed.qhf");
  std::string output = dir.File("hits.mf4");

  BenchSetup() {
    tlbtest::FxDatabase layout;
    layout.messages.push_back(tlbtest::BenchMessage(kRecords, kSignals, kStart, kStep));
    tlbtest::WriteSignalDb(db, layout);
    WriteIndexedCopy(db, indexedDb);
    WriteHitList(hitList, db);
    WriteHitList(indexedHitList, indexedDb);
  }

  static void WriteHitList(const std::string& path, const std::string& database) {
    std::string text = "{\"Channels\": " + ChannelsJson() + ", \"HitList\": [{\"FilenameAndPath\": \"" +
                       database + "\", \"Hits\": [";
    for (int i = 0; i < kHits; ++i) {
      text += (i ? ", " : "") + ("{\"StartTime\": " + std::to_string(HitStart(i)) +
                                 ", \"EndTime\": " + std::to_string(HitStart(i) + kHitLength) + "}");
    }
    std::ofstream(path) << text << "]}]}";
  }
};

const BenchSetup& Setup() {
  static BenchSetup setup;
  return setup;
}

// Peak resident memory of the process, and its reset to the current size.
long PeakResidentKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

void ResetPeakResident() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return;
  std::fputs("5", f);
  std::fclose(f);
}

void Extract(benchmark::State& state, const std::string& hitList) {
  const BenchSetup& setup = Setup();
  long growth = 0;
  for (auto _ : state) {
    ResetPeakResident();
    const long before = PeakResidentKb();
    if (OutputHitsToFile(hitList.c_str(), setup.output.c_str()) != kHitsWritten) {
      state.SkipWithError("OutputHitsToFile failed");
      return;
    }
    growth = PeakResidentKb() - before;
  }
  state.counters["peak_growth_kb"] = static_cast<double>(growth);
}

void OutputHitsToMdf(benchmark::State& state) { Extract(state, Setup().hitList); }
void OutputHitsToMdfIndexed(benchmark::State& state) { Extract(state, Setup().indexedHitList); }

void JumpAndStepBaseline(benchmark::State& state) {
  const BenchSetup& setup = Setup();
  const std::wstring path = widestring(setup.db.c_str());
  std::vector<CChannelInfo> script;
  if (!ReadChannelsFromJson(widestring(("{\"Channels\": " + ChannelsJson() + "}").c_str()).c_str(), script)) {
    state.SkipWithError("cannot read the channels");
    return;
  }
  size_t points = 0;
  size_t records = 0;
  double checksum = 0;
  for (auto _ : state) {
    // Opened anew, as the extraction opens each data file of its hit list:
    // both pay for learning the table on their first jump.
    FileInfo file;
    file.channels = script;
    if (file.LoadDbChannels(path.c_str()) != kSignals) {
      state.SkipWithError("cannot open the database");
      return;
    }
    file.AllocPointers();
    file.SetAbsoluteTimeStamps(false);
    points = 0;
    records = 0;
    for (int i = 0; i < kHits; ++i) {
      double t = file.JumpBeforeTimeStamp(HitStart(i) + file.startTime) - file.startTime;
      while (t != kNoValue && t <= HitStart(i) + kHitLength) {
        checksum += file.GetDataPtr()[kSignals - 1];
        points += kSignals;
        ++records;
        t = file.GetNextRecord();
      }
    }
  }
  benchmark::DoNotOptimize(checksum);
  // What the extraction keeps when all channels step together: a value per
  // point and a time per record.
  state.counters["points_kb"] = static_cast<double>((points + records) * sizeof(double) / 1024);
}

BENCHMARK(JumpAndStepBaseline)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(OutputHitsToMdf)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(OutputHitsToMdfIndexed)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (HasIndex(Setup().db)) {  // built once, outside every timing
    std::fprintf(stderr, "the benchmark database must be left as built, without an index\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double hits = reporter.CpuTime("OutputHitsToMdf");
  const double base = reporter.CpuTime("JumpAndStepBaseline");
  const double indexed = reporter.CpuTime("OutputHitsToMdfIndexed");
  const double hitsWall = reporter.Time("OutputHitsToMdf");
  const double baseWall = reporter.Time("JumpAndStepBaseline");
  const double indexedWall = reporter.Time("OutputHitsToMdfIndexed");
  if (hits > 0 && base > 0 && baseWall > 0) {
    std::printf("OutputHitsToFile %.1f ms CPU, jump-and-step baseline %.1f ms CPU, ratio %.3f (target <= 1.5)\n", hits,
                base, hits / base);
    std::printf("wall: %.1f ms against %.1f ms, ratio %.3f (includes syncing the output to disk)\n", hitsWall, baseWall,
                hitsWall / baseWall);
  }
  if (hits > 0 && indexed > 0 && indexedWall > 0) {
    std::printf("OutputHitsToFile %.1f ms CPU, on the indexed copy %.1f ms CPU, ratio %.3f (target <= 2)\n", hits,
                indexed, hits / indexed);
    std::printf("wall: %.1f ms against %.1f ms, ratio %.3f\n", hitsWall, indexedWall, hitsWall / indexedWall);
  }
  benchmark::Shutdown();
  return 0;
}
