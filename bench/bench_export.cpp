// Signal database -> MDF export against its floors, on the database that the
// conversion benchmark's file (1,000,000 records, 20 signals) converts into.
//
//   GroupedVsStepBaseline  ExportToMdf to ".mf4" (one data group), against a
//                          bare loop that steps the same SELECT with
//                          sqlite3_step and fwrites the same record bytes.
//                          Target: ratio <= 1.3.
//   ForceRateVsGrouped     ExportToMdfForceRate at the recording period
//                          (0.01 s: about one sample per row), against the
//                          grouped export of the same database.
//                          Target: ratio <= 2.
//   GroupedSmall           The grouped export of a 100,000-record database:
//                          its heap_kb must match the full one's (memory does
//                          not grow with the records).
//
// Each paired iteration runs the work and its floor back to back, the order
// alternating; the ratio is the median of the per-pair ratios.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "interface/MDF2DB.h"

namespace {

struct BenchDb {
  std::string path;
  explicit BenchDb(uint64_t records) {
    const BenchFile& file = File(records);
    path = file.dir.File("export.db");
    if (CreateDatabase(file.path.c_str(), path.c_str()) != 1) std::fprintf(stderr, "conversion failed\n");
  }
};

const BenchDb& Db(uint64_t records) {
  static std::map<uint64_t, std::unique_ptr<BenchDb>> dbs;
  auto& db = dbs[records];
  if (!db) db = std::make_unique<BenchDb>(records);
  return *db;
}

std::string OutPath(const char* name) { return File(kRecords).dir.File(name); }

bool RunGrouped(const BenchDb& db) { return ExportToMdf(db.path.c_str(), OutPath("grouped.mf4").c_str()) == 1; }

bool RunForceRate(const BenchDb& db) {
  return ExportToMdfForceRate(db.path.c_str(), OutPath("rate.mf4").c_str(), 0.01) == 1;
}

// The floor: the same SELECT stepped row by row, each row's values put into
// a record by the width its channel row gives and fwritten.
bool RunStepBaseline(const BenchDb& bench) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(bench.path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
  std::vector<int> widths;  // bytes; a negative width is a float of that size
  sqlite3_stmt* stmt = nullptr;
  if (ok) {
    ok = sqlite3_prepare_v2(db, "SELECT DataType, BitLength FROM Channels WHERE ID > 0 ORDER BY ID", -1, &stmt,
                            nullptr) == SQLITE_OK;
    while (ok && sqlite3_step(stmt) == SQLITE_ROW) {
      const int type = sqlite3_column_int(stmt, 0), bits = sqlite3_column_int(stmt, 1);
      widths.push_back(type == 4 ? -8 : type == 3 ? -4 : bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 32 ? 4 : 8);
    }
    sqlite3_finalize(stmt);
  }
  std::string sql = "SELECT TIME_VAL";
  for (size_t i = 1; i <= widths.size(); ++i) sql += ", Signal" + std::to_string(i);
  sql += " FROM MessageData0001";
  size_t recordSize = 8;
  for (int w : widths) recordSize += static_cast<size_t>(w < 0 ? -w : w);
  std::vector<unsigned char> record(recordSize);
  FILE* out = std::fopen(OutPath("baseline.bin").c_str(), "wb");
  ok = ok && out != nullptr && sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK;
  while (ok && sqlite3_step(stmt) == SQLITE_ROW) {
    const double t = sqlite3_column_double(stmt, 0);
    std::memcpy(record.data(), &t, 8);
    size_t at = 8;
    for (size_t i = 0; i < widths.size(); ++i) {
      const int col = static_cast<int>(i) + 1;
      if (widths[i] == -8) {
        const double v = sqlite3_column_double(stmt, col);
        std::memcpy(&record[at], &v, 8);
        at += 8;
      } else if (widths[i] == -4) {
        const float v = static_cast<float>(sqlite3_column_double(stmt, col));
        std::memcpy(&record[at], &v, 4);
        at += 4;
      } else {
        const int64_t v = sqlite3_column_int64(stmt, col);
        std::memcpy(&record[at], &v, static_cast<size_t>(widths[i]));
        at += static_cast<size_t>(widths[i]);
      }
    }
    ok = std::fwrite(record.data(), recordSize, 1, out) == 1;
  }
  sqlite3_finalize(stmt);
  if (out != nullptr) ok = std::fclose(out) == 0 && ok;
  sqlite3_close(db);
  return ok;
}

template <typename Work, typename Floor>
void Paired(benchmark::State& state, Work work, Floor floor) {
  std::vector<double> w, f, ratio;
  long cxx = 0;
  bool ok = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (w.size() % 2 == 0) b = Milliseconds(floor, ok);
    HeapWatch heap;
    a = Milliseconds(work, ok);
    cxx = std::max(cxx, heap.CxxKb());
    if (w.size() % 2 == 1) b = Milliseconds(floor, ok);
    state.SetIterationTime(a / 1000.0);
    w.push_back(a);
    f.push_back(b);
    ratio.push_back(a / b);
  }
  if (!ok) state.SkipWithError("a run failed");
  state.counters["work_ms"] = Median(w);
  state.counters["floor_ms"] = Median(f);
  state.counters["ratio"] = Median(ratio);
  state.counters["heap_kb"] = static_cast<double>(cxx);
}

void GroupedVsStepBaseline(benchmark::State& state) {
  const BenchDb& db = Db(kRecords);
  Paired(state, [&] { return RunGrouped(db); }, [&] { return RunStepBaseline(db); });
}

void ForceRateVsGrouped(benchmark::State& state) {
  const BenchDb& db = Db(kRecords);
  RunForceRate(db);  // the TIME_VAL index is built once, outside the timing
  Paired(state, [&] { return RunForceRate(db); }, [&] { return RunGrouped(db); });
}

void GroupedSmall(benchmark::State& state) {
  const BenchDb& db = Db(kSmallRecords);
  long cxx = 0;
  bool ok = true;
  for (auto _ : state) {
    HeapWatch heap;
    ok = RunGrouped(db) && ok;
    cxx = std::max(cxx, heap.CxxKb());
  }
  if (!ok) state.SkipWithError("a run failed");
  state.counters["heap_kb"] = static_cast<double>(cxx);
}

}  // namespace

BENCHMARK(GroupedVsStepBaseline)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(ForceRateVsGrouped)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(GroupedSmall)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
