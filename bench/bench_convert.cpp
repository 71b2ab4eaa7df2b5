// MDF -> signal database conversion and channel statistics against their
// floors, on a generated MDF 4 file of 1,000,000 records and 20 signals
// (a double time channel, then u8, i16, u32 with a linear conversion, f32 and
// f64 signals: 75 bytes per record).
//
//   ConvertVsInsertBaseline  CreateDatabase on the file, against the same rows
//                            inserted into an empty database with raw sqlite3:
//                            the builder's PRAGMAs and tables, one prepared
//                            INSERT, the same commit batches and, like the
//                            builder, a last row written durably.
//                            Target: ratio <= 1.2.
//   StatisticsVsFread        GetChannelStatistics on the file, against reading
//                            its data bytes with 1 MiB fread calls (best of
//                            five, from the page cache). Target: ratio <= 2.
//                            A second floor reads the same way and also takes
//                            every value of every record out as its type says
//                            and sums it per channel (sum_ratio): reading
//                            bytes from the page cache is a memory copy,
//                            while every statistic has to touch each of the
//                            21 M values. The same read after dropping the
//                            file from the page cache is reported beside
//                            them for scale.
//   ConvertSmallFile         CreateDatabase on a 100,000-record file.
//
// Each paired iteration runs the work and its floor back to back (the order
// alternating), so that a machine busy with other work slows both alike; the
// ratio is the median of the per-pair ratios.
//
// Memory: heap_kb is the peak of the C++ heap above its use at the start of a
// run (every allocation of the process is counted), sqlite_kb SQLite's own
// peak. The figures of the 100,000-record conversion must match those of the
// 1,000,000-record one, i.e. memory must not grow with the number of records.
//
// A summary of times, ratios and memory is printed after the runs.

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "BenchCommon.h"
#include "MdfFixture.h"
#include "SignalDbFixture.h"
#include "interface/MDF2DB.h"
#include "signaldb/SignalDbSchema.h"

namespace {

void Check(bool& ok, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) ok = false;
}

bool RunConversion(const BenchFile& file, const std::string& db) {
  return CreateDatabase(file.path.c_str(), db.c_str()) == 1;
}

// The floor: the same rows through raw sqlite3, as the builder would write them.
bool RunInsertBaseline(const BenchFile& file, const std::string& path) {
  const int signals = static_cast<int>(file.layout.channels.size()) - 1;
  std::vector<bool> isDouble;
  for (int s = 1; s <= signals; ++s) isDouble.push_back(file.layout.channels[static_cast<size_t>(s)].dataType == 4);
  const double start = 400000000.0;
  bool ok = true;
  unlink(path.c_str());
  sqlite3* db = nullptr;
  Check(ok, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
  auto exec = [&](const char* sql) { Check(ok, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)); };
  exec(signaldb::kPageSizePragma);
  exec("PRAGMA journal_mode=MEMORY");
  exec("PRAGMA synchronous=OFF");
  exec(signaldb::kBuildCachePragma);
  for (const char* create : signaldb::kCreateFixedTables) exec(create);
  exec(signaldb::CreateDataTableSql(1, 1, isDouble).c_str());
  sqlite3_stmt* insert = nullptr;
  Check(ok, sqlite3_prepare_v2(db, signaldb::InsertDataRowSql(1, 1, signals).c_str(), -1, &insert, nullptr));
  exec("BEGIN TRANSACTION");
  int executions = 0;
  for (uint64_t r = 0; r < file.records && ok; ++r) {
    sqlite3_bind_double(insert, 1, start + TimeOf(r));
    for (int s = 1; s <= signals; ++s) {
      if (isDouble[static_cast<size_t>(s - 1)]) {
        sqlite3_bind_double(insert, s + 1, FloatOf(s, r));
      } else {
        sqlite3_bind_int64(insert, s + 1, IntOf(s, r));
      }
    }
    Check(ok, sqlite3_step(insert));
    sqlite3_reset(insert);
    if (++executions > kCommitAfter) {
      executions = 0;
      exec("COMMIT TRANSACTION");
      exec("BEGIN TRANSACTION");
    }
  }
  exec("COMMIT TRANSACTION");
  sqlite3_finalize(insert);
  // The builder writes its last rows durably (journal DELETE, synchronous
  // FULL), which flushes the whole file once; so does the floor.
  exec("PRAGMA journal_mode=DELETE");
  exec("PRAGMA synchronous=FULL");
  exec("INSERT INTO Network_Statistics VALUES ('CAN1', 1000000, 1000000, 0, 0, 0, 0, 0, 0)");
  sqlite3_close(db);
  return ok;
}

bool RunStatistics(const BenchFile& file, const std::string& json) {
  return GetChannelStatistics(file.path.c_str(), json.c_str()) == 1;
}

// The file, standing at its first data byte; null when it cannot be read.
FILE* Open(const BenchFile& file) {
  FILE* in = std::fopen(file.path.c_str(), "rb");
  if (in != nullptr && std::fseek(in, static_cast<long>(file.dataOffset), SEEK_SET) != 0) {
    std::fclose(in);
    return nullptr;
  }
  return in;
}

// The floor: the file's data bytes in 1 MiB fread calls.
bool RunFread(const BenchFile& file, std::vector<char>& buffer, uint64_t& checksum) {
  FILE* in = Open(file);
  if (in == nullptr) return false;
  size_t left = static_cast<size_t>(file.records * file.layout.recordSize);
  while (left > 0) {
    const size_t got = std::fread(buffer.data(), 1, std::min(left, buffer.size()), in);
    if (got == 0) break;
    checksum += static_cast<unsigned char>(buffer[got - 1]);
    left -= got;
  }
  std::fclose(in);
  return left == 0;
}

template <typename T>
double SumColumn(const char* records, size_t count, size_t recordSize, size_t offset) {
  double sum = 0.0;
  const char* p = records + offset;
  for (size_t i = 0; i < count; ++i, p += recordSize) {
    T v;
    std::memcpy(&v, p, sizeof v);
    sum += static_cast<double>(v);
  }
  return sum;
}

// The second floor: the same reads in chunks of whole records, and every
// value of every record taken out as its type says and added to its
// channel's sum, a channel at a time within each chunk: the least that any
// statistic over every value must do.
bool RunFreadAndSum(const BenchFile& file, std::vector<char>& buffer, std::vector<double>& sums) {
  FILE* in = Open(file);
  if (in == nullptr) return false;
  const std::vector<mdffix::Channel>& channels = file.layout.channels;
  const size_t recordSize = file.layout.recordSize;
  const size_t perChunk = buffer.size() / recordSize;
  sums.assign(channels.size(), 0.0);
  uint64_t left = file.records;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, perChunk));
    if (std::fread(buffer.data(), recordSize, want, in) != want) break;
    for (size_t c = 0; c < channels.size(); ++c) {
      const mdffix::Channel& ch = channels[c];
      const char* data = buffer.data();
      double sum = 0.0;
      if (ch.dataType == mdffix::kF) {
        sum = ch.bitCount == 32 ? SumColumn<float>(data, want, recordSize, ch.byteOffset)
                                : SumColumn<double>(data, want, recordSize, ch.byteOffset);
      } else if (ch.dataType == mdffix::kI) {
        sum = SumColumn<int16_t>(data, want, recordSize, ch.byteOffset);
      } else {
        sum = ch.bitCount == 8 ? SumColumn<uint8_t>(data, want, recordSize, ch.byteOffset)
                               : SumColumn<uint32_t>(data, want, recordSize, ch.byteOffset);
      }
      sums[c] += sum;
    }
    left -= want;
  }
  std::fclose(in);
  return left == 0;
}

bool DropFromCache(const BenchFile& file) {
  const int fd = open(file.path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool dropped = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  close(fd);
  return dropped;
}

void ConvertVsInsertBaseline(benchmark::State& state) {
  const BenchFile& file = File(kRecords);
  const std::string db = file.dir.File("bench.db");
  const std::string baseline = file.dir.File("baseline.db");
  std::vector<double> work, floor, ratio;
  long cxx = 0, lite = 0;
  bool ok = true;
  for (auto _ : state) {
    double w = 0, f = 0;
    if (work.size() % 2 == 0) f = Milliseconds([&] { return RunInsertBaseline(file, baseline); }, ok);
    HeapWatch heap;
    w = Milliseconds([&] { return RunConversion(file, db); }, ok);
    cxx = std::max(cxx, heap.CxxKb());
    lite = std::max(lite, heap.SqliteKb());
    if (work.size() % 2 == 1) f = Milliseconds([&] { return RunInsertBaseline(file, baseline); }, ok);
    state.SetIterationTime(w / 1000.0);
    work.push_back(w);
    floor.push_back(f);
    ratio.push_back(w / f);
  }
  if (!ok) state.SkipWithError("a run failed");
  state.counters["work_ms"] = Median(work);
  state.counters["floor_ms"] = Median(floor);
  state.counters["ratio"] = Median(ratio);
  state.counters["heap_kb"] = static_cast<double>(cxx);
  state.counters["sqlite_kb"] = static_cast<double>(lite);
}

// The conversion of a file a tenth as long: its peak memory growth must be
// that of the full file.
void ConvertSmallFile(benchmark::State& state) {
  const BenchFile& file = File(kSmallRecords);
  const std::string db = file.dir.File("bench.db");
  long cxx = 0, lite = 0;
  bool ok = true;
  for (auto _ : state) {
    HeapWatch heap;
    ok = RunConversion(file, db) && ok;
    cxx = std::max(cxx, heap.CxxKb());
    lite = std::max(lite, heap.SqliteKb());
  }
  if (!ok) state.SkipWithError("a run failed");
  state.counters["heap_kb"] = static_cast<double>(cxx);
  state.counters["sqlite_kb"] = static_cast<double>(lite);
}

void StatisticsVsFread(benchmark::State& state) {
  const BenchFile& file = File(kRecords);
  const std::string json = file.dir.File("stats.json");
  std::vector<char> buffer(1 << 20);
  uint64_t checksum = 0;
  std::vector<double> sums;
  std::vector<double> work, floor, ratio, sumFloor, sumRatio, cold;
  long cxx = 0;
  bool ok = true;
  for (auto _ : state) {
    // For scale only: the same read with the file's pages dropped from the
    // page cache first (from storage rather than from memory).
    cold.push_back(Milliseconds([&] { return DropFromCache(file) && RunFread(file, buffer, checksum); }, ok));
    // The floors are short: take the best of a few runs of each.
    double f = 1e300, g = 1e300;
    for (int i = 0; i < 5; ++i) {
      f = std::min(f, Milliseconds([&] { return RunFread(file, buffer, checksum); }, ok));
      g = std::min(g, Milliseconds([&] { return RunFreadAndSum(file, buffer, sums); }, ok));
    }
    HeapWatch heap;
    const double w = Milliseconds([&] { return RunStatistics(file, json); }, ok);
    cxx = std::max(cxx, heap.CxxKb());
    state.SetIterationTime(w / 1000.0);
    work.push_back(w);
    floor.push_back(f);
    ratio.push_back(w / f);
    sumFloor.push_back(g);
    sumRatio.push_back(w / g);
  }
  benchmark::DoNotOptimize(checksum);
  benchmark::DoNotOptimize(sums.data());
  if (!ok) state.SkipWithError("a run failed");
  state.counters["cold_floor_ms"] = Median(cold);
  state.counters["work_ms"] = Median(work);
  state.counters["floor_ms"] = Median(floor);
  state.counters["ratio"] = Median(ratio);
  state.counters["sum_floor_ms"] = Median(sumFloor);
  state.counters["sum_ratio"] = Median(sumRatio);
  state.counters["heap_kb"] = static_cast<double>(cxx);
}

BENCHMARK(ConvertVsInsertBaseline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(ConvertSmallFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(StatisticsVsFread)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

// Console output, plus the counters of each benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      for (const auto& [name, counter] : run.counters) counters_[run.run_name.function_name][name] = counter.value;
    }
  }
  double Get(const std::string& benchmark, const std::string& counter) const {
    auto b = counters_.find(benchmark);
    if (b == counters_.end()) return 0.0;
    auto c = b->second.find(counter);
    return c == b->second.end() ? 0.0 : c->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> counters_;
};

void PrintPair(const SummaryReporter& r, const char* benchmark, const char* work, const char* floor, double target) {
  if (r.Get(benchmark, "ratio") <= 0) return;
  std::printf("%s %.1f ms, %s %.1f ms, ratio %.3f (target <= %.1f)\n", work, r.Get(benchmark, "work_ms"), floor,
              r.Get(benchmark, "floor_ms"), r.Get(benchmark, "ratio"), target);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  File(kRecords);  // generated once, outside every timing
  File(kSmallRecords);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintPair(reporter, "ConvertVsInsertBaseline", "conversion", "insert baseline", 1.2);
  PrintPair(reporter, "StatisticsVsFread", "channel statistics", "fread baseline", 2.0);
  if (reporter.Get("StatisticsVsFread", "sum_ratio") > 0) {
    std::printf("channel statistics %.1f ms, fread + every value summed %.1f ms, ratio %.3f\n",
                reporter.Get("StatisticsVsFread", "work_ms"), reporter.Get("StatisticsVsFread", "sum_floor_ms"),
                reporter.Get("StatisticsVsFread", "sum_ratio"));
  }
  if (reporter.Get("StatisticsVsFread", "cold_floor_ms") > 0) {
    std::printf("(fread with the file dropped from the page cache first: %.1f ms)\n",
                reporter.Get("StatisticsVsFread", "cold_floor_ms"));
  }
  const auto records = [](uint64_t n) { return static_cast<unsigned long long>(n); };
  std::printf("conversion peak heap: %.0f KiB C++ + %.0f KiB SQLite for %llu records, %.0f KiB + %.0f KiB for %llu\n",
              reporter.Get("ConvertSmallFile", "heap_kb"), reporter.Get("ConvertSmallFile", "sqlite_kb"),
              records(kSmallRecords), reporter.Get("ConvertVsInsertBaseline", "heap_kb"),
              reporter.Get("ConvertVsInsertBaseline", "sqlite_kb"), records(kRecords));
  std::printf("statistics peak heap: %.0f KiB C++ for %llu records\n", reporter.Get("StatisticsVsFread", "heap_kb"),
              records(kRecords));
  benchmark::Shutdown();
  return 0;
}
