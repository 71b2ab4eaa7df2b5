// Reading every record of a 1,000,000-record, 20-channel MDF file and taking
// every channel's physical value, against a baseline that reads the same data
// bytes with large fread calls and sums them. The target is at most twice the
// baseline's time: BM_ReaderToBaselineRatio reports the ratio, for three
// files: a version 4 file of mixed types and conversions, a version 3 file of
// 20 doubles each with an identity conversion (as some writers give every
// version 3 channel), and its version 4 twin without conversions, which the
// version 3 file must read as fast as. The "allocs_per_pass" counter is the
// number of heap allocations made during the record loop of one pass over
// the file: record reading and value extraction make none per record.
#include <benchmark/benchmark.h>

#include "AllocationCount.h"


#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "MdfFixture.h"
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/MDFFileOp.h"

namespace {

constexpr uint64_t kRecords = 1000000;

// time (f64), 6 doubles, 4 floats, 4 unsigned 16-bit values with linear
// conversions, 2 signed 32-bit values and 3 bit fields sharing a 16-bit word.
// The records go straight from the generator to the file.
mdffix::File BenchFile() {
  std::vector<mdffix::Channel> channels;
  uint32_t offset = 0;
  auto add = [&](const std::string& name, uint16_t type, uint32_t bits, uint32_t startBit, mdffix::CcWriter cc,
                 bool advance) {
    mdffix::Channel c = name == "time" ? mdffix::Master(name) : mdffix::Ch(name, type, bits, offset);
    c.startBit = startBit;
    c.conversion = cc;
    channels.push_back(c);
    if (advance) offset += (startBit + bits + 7) / 8;
  };
  add("time", mdffix::kF, 64, 0, nullptr, true);
  for (int i = 0; i < 6; ++i) add("d" + std::to_string(i), mdffix::kF, 64, 0, nullptr, true);
  for (int i = 0; i < 4; ++i) add("f" + std::to_string(i), mdffix::kF, 32, 0, nullptr, true);
  for (int i = 0; i < 4; ++i) add("u" + std::to_string(i), mdffix::kU, 16, 0, mdffix::Cc4Linear(1, 0.5), true);
  for (int i = 0; i < 2; ++i) add("i" + std::to_string(i), mdffix::kI, 32, 0, nullptr, true);
  add("b0", mdffix::kU, 4, 0, nullptr, false);
  add("b1", mdffix::kI, 6, 4, nullptr, false);
  add("b2", mdffix::kU, 6, 10, nullptr, false);
  offset += 2;

  mdffix::File f;
  auto fill = [](uint64_t r, std::vector<uint8_t>& record) {
    size_t at = 0;
    mdffix::PutF64(record, at, 0.001 * static_cast<double>(r));
    at += 8;
    for (int i = 0; i < 6; ++i, at += 8) mdffix::PutF64(record, at, static_cast<double>(r * i));
    for (int i = 0; i < 4; ++i, at += 4) mdffix::PutF32(record, at, static_cast<float>(r) * 0.5f);
    for (int i = 0; i < 4; ++i, at += 2) mdffix::PutBits(record, at, 0, 16, (r + i) & 0xFFFF);
    for (int i = 0; i < 2; ++i, at += 4) mdffix::PutBits(record, at, 0, 32, (r * 7) & 0xFFFFFFFF);
    mdffix::PutBits(record, at, 0, 16, r & 0xFFFF);
  };
  f.dataGroups.push_back(mdffix::GeneratedGroup(channels, offset, kRecords, fill));
  return f;
}

// time and 19 doubles; in version 3 each with an identity conversion
// (formula 65535), in version 4 without conversions.
mdffix::File DoublesFile(int version) {
  constexpr uint32_t kDoubles = 20;
  std::vector<mdffix::Channel> channels;
  for (uint32_t i = 0; i < kDoubles; ++i) {
    mdffix::Channel c = i == 0 ? mdffix::Master("time") : mdffix::Ch("d" + std::to_string(i), mdffix::kF, 64, 8 * i);
    if (version == 3) {
      c.dataType = 3;  // version 3 double
      c.conversion = mdffix::Cc3(65535, {});
    }
    channels.push_back(c);
  }
  auto fill = [](uint64_t r, std::vector<uint8_t>& record) {
    mdffix::PutF64(record, 0, 0.001 * static_cast<double>(r));
    for (uint32_t i = 1; i < kDoubles; ++i) mdffix::PutF64(record, 8 * i, static_cast<double>(r * i));
  };
  mdffix::File f;
  f.version = version;
  f.dataGroups.push_back(mdffix::GeneratedGroup(channels, 8 * kDoubles, kRecords, fill));
  return f;
}

enum BenchKind { kMixed4, kIdentityDoubles3, kDoubles4, kKinds };

struct BenchData {
  std::unique_ptr<mdffix::TempFile> file;
  uint64_t dataOffset = 0;
  uint64_t dataSize = 0;
};

// The file of a kind, written once, when a benchmark first asks for it.
const BenchData& Data(BenchKind kind) {
  static BenchData data[kKinds];
  BenchData& d = data[kind];
  if (!d.file) {
    const mdffix::File f = kind == kMixed4 ? BenchFile() : DoublesFile(kind == kIdentityDoubles3 ? 3 : 4);
    const char* name = kind == kMixed4 ? "bench_1M_20ch.mf4" : kind == kDoubles4 ? "bench_1M_20d.mf4" : "bench_1M_20d.mdf";
    mdffix::Layout at;
    d.file = std::make_unique<mdffix::TempFile>(f, name, &at);
    d.dataOffset = at.data[0] + (f.version == 4 ? mdffix::v4::kDtData : 0);
    d.dataSize = kRecords * f.dataGroups[0].groups[0].recordSize;
  }
  return d;
}

// One pass of the baseline: the data bytes in 1 MiB freads, summed.
bool BaselinePass(const BenchData& d) {
  static std::vector<unsigned char> chunk(1 << 20);
  FILE* f = std::fopen(d.file->c_str(), "rb");
  if (f == nullptr || fseeko(f, static_cast<off_t>(d.dataOffset), SEEK_SET) != 0) {
    if (f != nullptr) std::fclose(f);
    return false;
  }
  uint64_t sum = 0;
  uint64_t left = d.dataSize;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    const size_t got = std::fread(chunk.data(), 1, want, f);
    if (got == 0) break;
    for (size_t i = 0; i < got; ++i) sum += chunk[i];
    left -= got;
  }
  std::fclose(f);
  benchmark::DoNotOptimize(sum);
  return left == 0;
}

// One pass of the reader: open the file, read every record, take every
// channel's physical value into a row, as the database builder does.
// allocations: the heap allocations made by the record loop.
bool ReaderPass(const BenchData& d, uint64_t& allocations) {
  CMDFFileOp mdf;
  if (!mdf.ReadFile(d.file->c_str())) return false;
  std::vector<CCNBlockOp*> channels;
  for (CCNBlockOp* c = mdf.GetNextChannel(true); c != nullptr; c = mdf.GetNextChannel(false)) {
    channels.push_back(c);
  }
  CCGBlockOp* group = channels.front()->GetChannelGroup();
  std::vector<char> record(group->GetDataRecordSize());
  std::vector<size_t> offsets;
  for (CCNBlockOp* c : channels) offsets.push_back(c->GetByteOffset() + c->GetStartBit() / 8);
  std::vector<double> row(channels.size());
  const uint64_t before = AllocationCount();
  for (uint64_t r = 0; r < group->GetRecordCount(); ++r) {
    if (!group->ReadRecord(record.data(), r)) return false;
    for (size_t i = 0; i < channels.size(); ++i) row[i] = channels[i]->getValue(record.data() + offsets[i]);
    benchmark::DoNotOptimize(row.data());
    benchmark::ClobberMemory();
  }
  allocations += AllocationCount() - before;
  return true;
}

void BM_FreadBaseline(benchmark::State& state) {
  const BenchData& d = Data(kMixed4);
  for (auto _ : state) {
    if (!BaselinePass(d)) state.SkipWithError("cannot read the file");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.dataSize));
}

void BM_ReadAllRecordsAndValues(benchmark::State& state, BenchKind kind) {
  const BenchData& d = Data(kind);
  uint64_t allocations = 0;
  for (auto _ : state) {
    if (!ReaderPass(d, allocations)) state.SkipWithError("cannot read the file");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.dataSize));
  // Once per file: the read-ahead window of the stream. None per record.
  state.counters["allocs_per_pass"] = benchmark::Counter(static_cast<double>(allocations),
                                                         benchmark::Counter::kAvgIterations);
}

// The two passes alternately, so that both see the same load on the machine;
// the ratio of their best times is the figure to hold against the target of 2.
void BM_ReaderToBaselineRatio(benchmark::State& state, BenchKind kind) {
  const BenchData& d = Data(kind);
  double bestBaseline = 1e300, bestReader = 1e300;
  uint64_t allocations = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const bool baselineOk = BaselinePass(d);
    auto t1 = std::chrono::steady_clock::now();
    const bool readerOk = ReaderPass(d, allocations);
    auto t2 = std::chrono::steady_clock::now();
    if (!baselineOk || !readerOk) state.SkipWithError("cannot read the file");
    bestBaseline = std::min(bestBaseline, std::chrono::duration<double, std::milli>(t1 - t0).count());
    bestReader = std::min(bestReader, std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  state.counters["baseline_ms"] = bestBaseline;
  state.counters["reader_ms"] = bestReader;
  state.counters["ratio"] = bestReader / bestBaseline;
}

}  // namespace


BENCHMARK(BM_FreadBaseline)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_ReadAllRecordsAndValues, mixed_v4, kMixed4)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_ReaderToBaselineRatio, mixed_v4, kMixed4)->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK_CAPTURE(BM_ReadAllRecordsAndValues, identity_doubles_v3, kIdentityDoubles3)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_ReaderToBaselineRatio, identity_doubles_v3, kIdentityDoubles3)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(4.0);
BENCHMARK_CAPTURE(BM_ReaderToBaselineRatio, doubles_v4, kDoubles4)->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK_MAIN();
