#pragma once
// Shared by the benchmarks of one binary each: a counting operator new (so
// that a run's heap growth can be measured), the generated MDF 4 file of the
// conversion benchmark (20 signals of every common layout) and the timing
// helpers. Include from exactly one source per benchmark binary.

// The counting operator new below is a malloc in disguise; GCC cannot tell.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "MdfFixture.h"
#include "SignalDbFixture.h"

// Heap use, for "memory does not grow with the number of records": every
// C++ allocation of the process is counted here, and SQLite counts its own
// (sqlite3_memory_highwater). A run's growth is its peak above the use at
// its start, in KiB.
std::atomic<size_t> g_heapBytes{0};
std::atomic<size_t> g_heapPeak{0};

void* operator new(size_t size) {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now = g_heapBytes += malloc_usable_size(p);
  size_t peak = g_heapPeak.load();
  while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_heapBytes -= malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

constexpr uint64_t kRecords = 1000000;
constexpr uint64_t kSmallRecords = 100000;
constexpr int kCommitAfter = 50000;

// The signal layout: data type (version 4 codes), bits, linear conversion.
struct SignalKind {
  uint16_t dataType;
  uint32_t bits;
  bool linear;
  int count;
};
constexpr SignalKind kKinds[] = {{0, 8, false, 5}, {2, 16, false, 5}, {0, 32, true, 4}, {4, 32, false, 3}, {4, 64, false, 3}};

struct Layout {
  std::vector<mdffix::Channel> channels;
  uint32_t recordSize = 8;
};

Layout MakeLayout() {
  Layout l;
  l.channels.push_back(mdffix::Master("time"));
  int n = 0;
  for (const SignalKind& k : kKinds) {
    for (int i = 0; i < k.count; ++i) {
      mdffix::Channel c = mdffix::Ch("S" + std::to_string(++n), k.dataType, k.bits, l.recordSize, "Bench | CAN1");
      if (k.linear) c.conversion = mdffix::Cc4Linear(-40.0, 0.25);
      l.recordSize += k.bits / 8;
      l.channels.push_back(c);
    }
  }
  return l;
}

// The value of signal s (1-based) in record r, written by the generator and
// bound again by the baseline.
inline double TimeOf(uint64_t r) { return 0.01 * static_cast<double>(r); }
// Signals 6 to 10 are the signed ones.
inline int64_t IntOf(int s, uint64_t r) {
  return static_cast<int64_t>((r * 7 + static_cast<uint64_t>(s)) % 200) - (s >= 6 && s <= 10 ? 100 : 0);
}
inline double FloatOf(int s, uint64_t r) { return static_cast<double>(static_cast<float>(0.5 * static_cast<double>(r % 1000) + s)); }

struct BenchFile {
  tlbtest::TempDir dir;
  std::string path;
  uint64_t records;
  uint64_t dataOffset = 0;
  Layout layout = MakeLayout();

  // The records go straight from the generator to the file.
  explicit BenchFile(uint64_t count) : path(dir.File("bench.mf4")), records(count) {
    const Layout& l = layout;
    mdffix::Layout at;
    auto fill = [&l](uint64_t r, std::vector<uint8_t>& rec) {
      mdffix::PutF64(rec, 0, TimeOf(r));
      for (size_t s = 1; s < l.channels.size(); ++s) {
        const mdffix::Channel& c = l.channels[s];
        const int id = static_cast<int>(s);
        if (c.dataType == mdffix::kF && c.bitCount == 32) {
          mdffix::PutF32(rec, c.byteOffset, static_cast<float>(FloatOf(id, r)));
        } else if (c.dataType == mdffix::kF) {
          mdffix::PutF64(rec, c.byteOffset, FloatOf(id, r));
        } else {
          mdffix::PutBits(rec, c.byteOffset, 0, c.bitCount, static_cast<uint64_t>(IntOf(id, r)));
        }
      }
    };
    mdffix::WriteMdf(mdffix::File4({mdffix::GeneratedGroup(l.channels, l.recordSize, records, fill)}), path, &at);
    dataOffset = at.data[0] + mdffix::v4::kDtData;
  }
};

const BenchFile& File(uint64_t records) {
  static std::map<uint64_t, std::unique_ptr<BenchFile>> files;
  auto& file = files[records];
  if (!file) file = std::make_unique<BenchFile>(records);
  return *file;
}

struct HeapWatch {
  size_t start = g_heapBytes.load();
  HeapWatch() {
    g_heapPeak = start;
    sqlite3_memory_highwater(1);
  }
  long CxxKb() const { return static_cast<long>((g_heapPeak.load() - start) / 1024); }
  static long SqliteKb() { return static_cast<long>(sqlite3_memory_highwater(0) / 1024); }
};

template <typename Fn>
double Milliseconds(Fn fn, bool& ok) {
  const auto begin = std::chrono::steady_clock::now();
  ok = fn() && ok;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
