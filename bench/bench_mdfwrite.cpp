// Writing a 1,000,000-record group of a time channel and 20 double signals
// with each MDF writer, every record passed through WriteRecord, against a
// baseline that fwrites the same bytes in the same calls to the same sink
// (/dev/null, so that the figure is the writer's own cost, not the disk's).
// The target is at most 1.05 times the baseline: BM_WriterToBaselineRatio
// reports the ratio per version. "allocs_in_record_loop" counts the heap
// allocations made while the records are written: none, so memory does not
// grow with the record count.
#include <benchmark/benchmark.h>

#include "AllocationCount.h"


#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "mdf/MDFFile.h"
#include "mdf/MDFFile_V4.h"

namespace {

constexpr uint64_t kRecords = 1000000;
constexpr int kSignals = 20;
constexpr uint32_t kRecordBytes = 8 * (kSignals + 1);

std::vector<MdfChannelInfo> Channels() {
  std::vector<MdfChannelInfo> channels(kSignals + 1);
  channels[0].SetTimeField(64);
  channels[0].comment = "Bench | CAN";
  for (int i = 1; i <= kSignals; ++i) {
    channels[i].name = "signal" + std::to_string(i);
    channels[i].comment = "Bench | CAN";
    channels[i].dataType = MdfChannelInfo::kDouble;
    channels[i].bitCount = 64;
    channels[i].startByte = 8 * i;
  }
  return channels;
}

std::unique_ptr<MDFFile> NewWriter(int version) {
  if (version == 3) return std::make_unique<MDFFile>();
  return std::make_unique<MDFFile_V4>();
}

// The record r: its time and every signal changing.
void Fill(std::vector<double>& record, uint64_t r) {
  record[0] = 0.001 * static_cast<double>(r);
  for (int i = 1; i <= kSignals; ++i) record[i] = static_cast<double>(r) * i;
}

// One pass through the writer. allocations: those of the record loop.
bool WriterPass(int version, uint64_t& allocations) {
  FILE* out = std::fopen("/dev/null", "wb");
  if (out == nullptr) return false;
  std::unique_ptr<MDFFile> writer = NewWriter(version);
  std::vector<MdfChannelInfo> channels = Channels();
  MdfHeaderInfo header("Bench", "Vehicle", "Author");
  writer->WriteHeader(header, 1, nullptr);
  writer->WriteHeaderToFile(out);
  writer->PrepareDataGroup(kRecordBytes, kRecords, kSignals + 1, "Bench");
  for (MdfChannelInfo& c : channels) writer->AddChannelToPreparedGroup(c);
  writer->FlushPreparedGroup(out, true);
  std::vector<double> record(kSignals + 1);
  const uint64_t before = AllocationCount();
  for (uint64_t r = 0; r < kRecords; ++r) {
    Fill(record, r);
    writer->WriteRecord(record.data(), static_cast<int>(kRecordBytes), out);
  }
  allocations += AllocationCount() - before;
  writer->FinishWritingData(out);
  const bool ok = !writer->Failed();
  return std::fclose(out) == 0 && ok;
}

// The blocks a writer puts before the records, as its two writes (header
// blocks, group blocks), captured once.
struct Prefix {
  std::vector<char> header;
  std::vector<char> group;
};

const Prefix& PrefixOf(int version) {
  static Prefix prefixes[2];
  Prefix& p = prefixes[version == 3 ? 0 : 1];
  if (!p.header.empty()) return p;
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  std::unique_ptr<MDFFile> writer = NewWriter(version);
  std::vector<MdfChannelInfo> channels = Channels();
  MdfHeaderInfo header("Bench", "Vehicle", "Author");
  writer->WriteHeader(header, 1, nullptr);
  writer->WriteHeaderToFile(out);
  std::fflush(out);
  const size_t headerBytes = size;
  writer->PrepareDataGroup(kRecordBytes, kRecords, kSignals + 1, "Bench");
  for (MdfChannelInfo& c : channels) writer->AddChannelToPreparedGroup(c);
  writer->FlushPreparedGroup(out, true);
  std::fclose(out);
  p.header.assign(buffer, buffer + headerBytes);
  p.group.assign(buffer + headerBytes, buffer + size);
  std::free(buffer);
  return p;
}

// One pass of the baseline: the same bytes in the same fwrite calls.
bool BaselinePass(int version) {
  const Prefix& p = PrefixOf(version);
  FILE* out = std::fopen("/dev/null", "wb");
  if (out == nullptr) return false;
  bool ok = std::fwrite(p.header.data(), 1, p.header.size(), out) == p.header.size();
  ok = std::fwrite(p.group.data(), 1, p.group.size(), out) == p.group.size() && ok;
  std::vector<double> record(kSignals + 1);
  for (uint64_t r = 0; r < kRecords; ++r) {
    Fill(record, r);
    if (std::fwrite(record.data(), 1, kRecordBytes, out) != kRecordBytes) ok = false;
  }
  // The version 4 records end on an 8-byte boundary already: no padding.
  ok = std::fflush(out) == 0 && ok;
  return std::fclose(out) == 0 && ok;
}

void BM_FwriteBaseline(benchmark::State& state) {
  const int version = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!BaselinePass(version)) state.SkipWithError("cannot write");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecords * kRecordBytes));
}

void BM_Writer(benchmark::State& state) {
  const int version = static_cast<int>(state.range(0));
  uint64_t allocations = 0;
  for (auto _ : state) {
    if (!WriterPass(version, allocations)) state.SkipWithError("cannot write");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecords * kRecordBytes));
  state.counters["allocs_in_record_loop"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// CPU time of this thread in milliseconds: the passes are CPU-bound (the sink
// is /dev/null), and on a shared machine wall time mostly measures the others.
double ThreadMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Both passes alternately, each first in turn, so that both see the same load
// on the machine; the ratio of their best times is the figure to hold against
// the target of 1.05.
void BM_WriterToBaselineRatio(benchmark::State& state) {
  const int version = static_cast<int>(state.range(0));
  double bestBaseline = 1e300, bestWriter = 1e300;
  uint64_t allocations = 0;
  bool writerFirst = false;
  for (auto _ : state) {
    bool ok = true;
    for (int turn = 0; turn < 2; ++turn) {
      const bool writer = (turn == 0) == writerFirst;
      const double t0 = ThreadMs();
      ok = (writer ? WriterPass(version, allocations) : BaselinePass(version)) && ok;
      const double ms = ThreadMs() - t0;
      double& best = writer ? bestWriter : bestBaseline;
      best = std::min(best, ms);
    }
    writerFirst = !writerFirst;
    if (!ok) state.SkipWithError("cannot write");
  }
  state.counters["baseline_ms"] = bestBaseline;
  state.counters["writer_ms"] = bestWriter;
  state.counters["ratio"] = bestWriter / bestBaseline;
}

}  // namespace


BENCHMARK(BM_FwriteBaseline)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Writer)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_WriterToBaselineRatio)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_MAIN();
