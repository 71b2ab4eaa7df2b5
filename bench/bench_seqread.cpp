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
// After the runs the ratio of the two mean times is printed.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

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

  BenchDatabase() {
    tlbtest::FxDatabase layout;
    layout.messages.push_back(tlbtest::BenchMessage(kRecords, kSignals, kStart, 0.01));
    tlbtest::WriteSignalDb(path, layout);
  }
};

const BenchDatabase& Database() {
  static BenchDatabase db;
  return db;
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
  std::string script = "{\"Channels\": [";
  for (int s = 1; s <= kSignals; ++s) script += (s > 1 ? ", " : "") + ("{\"name\": \"S" + std::to_string(s) + "\"}");
  script += "]}";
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

BENCHMARK(Sqlite3StepBaseline)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(GetNextRecordWalk)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Database();  // built once, outside every timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double walk = reporter.Time("GetNextRecordWalk");
  const double base = reporter.Time("Sqlite3StepBaseline");
  if (walk > 0 && base > 0) {
    std::printf("GetNextRecord walk %.1f ms, sqlite3_step baseline %.1f ms, ratio %.3f (target <= 1.3)\n", walk,
                base, walk / base);
  }
  benchmark::Shutdown();
  return 0;
}
