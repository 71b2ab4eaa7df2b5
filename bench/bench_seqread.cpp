// Sequential reading against raw SQLite.
//
// One message of 1,000,000 records and 20 signals (10 DOUBLE, 10 INTEGER
// columns). GetNextRecordWalk steps it from start to end with the C function
// GetNextRecord; Sqlite3StepBaseline steps "SELECT TIME_VAL, Signal1, ...,
// Signal20" over the same table with sqlite3_step and reads every column into
// an array. Target: the walk takes at most 1.3 times the baseline, with
// memory that does not grow with the number of records (the rss_growth_kb
// counter: resident memory added during one walk).
//
// JumpPlain jumps (JumpBeforeTimestamp) to 1,000 times spread over the
// recording on the database as built, without an index on TIME_VAL, after a
// first jump that pays for learning the table; JumpIndexed makes the same
// jumps on a copy with the index. Target: a jump on the plain database takes
// at most 2 times one on the indexed copy. The first jump on each database
// is timed once and printed beside them.
//
// After the runs the ratios of the mean times are printed.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include "IndexedCopy.h"
#include "RatioReporter.h"
#include "SignalDbFixture.h"
#include "interface/ZELDataFileInterface.h"
#include "signaldb/SignalDbSchema.h"

namespace {

constexpr size_t kRecords = 1000000;
constexpr int kSignals = 20;
constexpr double kStart = 400000000.0;

struct BenchDatabase {
  tlbtest::TempDir dir;
  std::string path = dir.File("bench.db");
  std::string indexed = dir.File("indexed.db");

  BenchDatabase() {
    tlbtest::FxDatabase layout;
    layout.messages.push_back(tlbtest::BenchMessage(kRecords, kSignals, kStart, 0.01));
    tlbtest::WriteSignalDb(path, layout);
    WriteIndexedCopy(path, indexed);
  }
};

const BenchDatabase& Database() {
  static BenchDatabase db;
  return db;
}

std::string Script() {
  std::string script = "{\"Channels\": [";
  for (int s = 1; s <= kSignals; ++s) script += (s > 1 ? ", " : "") + ("{\"name\": \"S" + std::to_string(s) + "\"}");
  return script + "]}";
}

long ResidentKb() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void GetNextRecordWalk(benchmark::State& state) {
  const std::string script = Script();
  double* values = nullptr;
  double* stamps = nullptr;
  int count = 0, tsCount = 0;
  if (OpenDataFile(Database().path.c_str(), script.c_str(), &values, &count, &stamps, &tsCount) != kStart) {
    state.SkipWithError("OpenDataFile failed");
    return;
  }
  size_t steps = 0;
  long growth = 0;
  double checksum = 0;
  for (auto _ : state) {
    SetCursorsToStart(values, count);
    const long before = ResidentKb();
    steps = 0;
    while (GetNextRecord(values, count) != kNoValue) {
      checksum += values[kSignals - 1];
      ++steps;
    }
    growth = ResidentKb() - before;
  }
  benchmark::DoNotOptimize(checksum);
  CloseDataFile(values, count);
  if (steps != kRecords - 1) state.SkipWithError("walk did not visit every record");
  state.counters["records"] = static_cast<double>(steps + 1);
  state.counters["rss_growth_kb"] = static_cast<double>(growth);
}

void Sqlite3StepBaseline(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(Database().path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    state.SkipWithError("cannot open the database");
    return;
  }
  std::string sql = "SELECT TIME_VAL";
  for (int s = 1; s <= kSignals; ++s) sql += ", " + signaldb::SignalColumnName(s);
  sql += " FROM " + signaldb::DataTableName(1, 1);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    state.SkipWithError("cannot prepare the baseline query");
    return;
  }
  double row[kSignals + 1];
  size_t rows = 0;
  double checksum = 0;
  for (auto _ : state) {
    sqlite3_reset(stmt);
    rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c <= kSignals; ++c) row[c] = sqlite3_column_double(stmt, c);
      checksum += row[kSignals];
      ++rows;
    }
  }
  benchmark::DoNotOptimize(checksum);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.counters["records"] = static_cast<double>(rows);
}

constexpr int kJumps = 1000;
// Milliseconds of the first jump on each database, timed once.
double g_firstJumpMs[2] = {0, 0};

void Jumps(benchmark::State& state, const std::string& path, int which) {
  const std::string script = Script();
  double* values = nullptr;
  double* stamps = nullptr;
  int count = 0, tsCount = 0;
  if (OpenDataFile(path.c_str(), script.c_str(), &values, &count, &stamps, &tsCount) != kStart) {
    state.SkipWithError("OpenDataFile failed");
    return;
  }
  const auto begin = std::chrono::steady_clock::now();
  double checksum = JumpBeforeTimestamp(values, count, kStart + 1.0);
  g_firstJumpMs[which] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  const double span = static_cast<double>(kRecords) * 0.01;
  for (auto _ : state) {
    for (int i = 0; i < kJumps; ++i) {
      // Times spread over the whole recording, in no order, between records.
      const double t = kStart + std::fmod(i * 7919.0 * 1.37, span) + 0.005;
      checksum += JumpBeforeTimestamp(values, count, t) + values[kSignals - 1];
    }
  }
  benchmark::DoNotOptimize(checksum);
  CloseDataFile(values, count);
  state.counters["jumps"] = kJumps;
}

void JumpPlain(benchmark::State& state) { Jumps(state, Database().path, 0); }
void JumpIndexed(benchmark::State& state) { Jumps(state, Database().indexed, 1); }

BENCHMARK(Sqlite3StepBaseline)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(GetNextRecordWalk)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(JumpIndexed)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(JumpPlain)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (HasIndex(Database().path)) {  // built once, outside every timing
    std::fprintf(stderr, "the benchmark database must be left as built, without an index\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double walk = reporter.Time("GetNextRecordWalk");
  const double base = reporter.Time("Sqlite3StepBaseline");
  if (walk > 0 && base > 0) {
    std::printf("GetNextRecord walk %.1f ms, sqlite3_step baseline %.1f ms, ratio %.3f (target <= 1.3)\n", walk,
                base, walk / base);
  }
  const double plain = reporter.Time("JumpPlain");
  const double indexed = reporter.Time("JumpIndexed");
  if (plain > 0 && indexed > 0) {
    std::printf("jump without index %.2f us, with index %.2f us, ratio %.3f (target <= 2)\n", plain * 1000 / kJumps,
                indexed * 1000 / kJumps, plain / indexed);
    std::printf("first jump: without index %.1f ms, with index %.1f ms\n", g_firstJumpMs[0], g_firstJumpMs[1]);
  }
  benchmark::Shutdown();
  return 0;
}
