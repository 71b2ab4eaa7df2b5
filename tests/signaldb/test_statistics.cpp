// Values and statistics taken many at a time against the same taken one at
// a time: DbSignal's own value reading against the channel's extraction,
// and CStatisticsBatch, CValueGather and the record loop of the channel
// statistics against DbSignal::ReadValue and DbSignal::ProcessValue. Every
// value and every field must come out identical bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "ConvertTestUtil.h"
#include "MdfFixture.h"
#include "SignalDbFixture.h"
#include "foundation/jsonxx.h"
#include "interface/MDF2DB.h"
#include "signaldb/MdfTlbDb.h"

using namespace mdffix;
using namespace tlbtest;

namespace {

// The statistics fields of a DbSignal, by name.
struct Field {
  const char* name;
  double DbSignal::*member;
};
const Field kFields[] = {
    {"minValue", &DbSignal::minValue}, {"maxValue", &DbSignal::maxValue},
    {"timeAtMin", &DbSignal::timeAtMin}, {"timeAtMax", &DbSignal::timeAtMax},
    {"sum", &DbSignal::sum},           {"mean", &DbSignal::mean},
    {"m2", &DbSignal::m2},             {"sumOfSquares", &DbSignal::sumOfSquares},
    {"firstValue", &DbSignal::firstValue},
};

uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The same double, bit for bit; but any NaN equals any other. Which NaN an
// operation on two NaNs gives depends on the order of its operands, which
// the compiler may swap in an addition or multiplication; no order of
// operations pins it down.
bool Same(double a, double b) { return Bits(a) == Bits(b) || (std::isnan(a) && std::isnan(b)); }

// Every field of got is the same as that of want.
void ExpectSameStatistics(const DbSignal& got, const DbSignal& want, const std::string& what) {
  for (const Field& f : kFields) {
    EXPECT_TRUE(Same(got.*f.member, want.*f.member))
        << what << ", " << f.name << ": " << got.*f.member << " vs " << want.*f.member;
  }
}

// Every value layout that the readers tell apart: whole bytes of every width
// and sign, floats, bit fields, odd widths, big-endian values and
// conversions.
struct ValueLayout {
  std::string name;
  uint16_t dataType;  // version 4 codes: 0/1 unsigned LE/BE, 2/3 signed, 4/5 float
  uint32_t bits;
  uint32_t startBit;
  CcWriter conversion;
};
std::vector<ValueLayout> AllLayouts() {
  return {
      {"u8", 0, 8, 0, nullptr},          {"i8", 2, 8, 0, nullptr},          {"u16", 0, 16, 0, nullptr},
      {"i16", 2, 16, 0, nullptr},        {"u32", 0, 32, 0, nullptr},        {"i32", 2, 32, 0, nullptr},
      {"u64", 0, 64, 0, nullptr},        {"i64", 2, 64, 0, nullptr},        {"f32", 4, 32, 0, nullptr},
      {"f64", 4, 64, 0, nullptr},        {"u12 at bit 4", 0, 12, 4, nullptr}, {"i24", 2, 24, 0, nullptr},
      {"u16 BE", 1, 16, 0, nullptr},     {"i32 BE", 3, 32, 0, nullptr},     {"f64 BE", 5, 64, 0, nullptr},
      {"u64 BE", 1, 64, 0, nullptr},     {"i64 BE", 3, 64, 0, nullptr},     {"u64 at bit 4", 0, 64, 4, nullptr},
      {"u32 linear", 0, 32, 0, Cc4Linear(-40, 0.25)},
      {"i16 rational", 2, 16, 0, Cc4(2, {0, 3, 1, 0, 0, 1})},
      {"u8 value to text", 0, 8, 0, Cc4ValueToText({{1, "on"}})},
  };
}
// The channels of a record: the master "t" (a double at byte 0), then one
// channel per layout, at byte LayoutAt(i).
constexpr uint32_t LayoutAt(size_t i) { return 8 + 9 * static_cast<uint32_t>(i); }
std::vector<Channel> LayoutChannels(const std::vector<ValueLayout>& layouts) {
  std::vector<Channel> channels = {Master("t")};
  for (size_t i = 0; i < layouts.size(); ++i) {
    const ValueLayout& l = layouts[i];
    Channel c = Ch(l.name, l.dataType, l.bits, LayoutAt(i));
    c.startBit = l.startBit;
    c.conversion = l.conversion;
    channels.push_back(c);
  }
  return channels;
}

struct Rng {
  uint64_t state;
  uint64_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
};

// The value of signal s in record r; the kind of sequence depends on s, so
// that every lane position meets every kind.
double ValueOf(int s, uint64_t r, Rng& rng) {
  const double inf = std::numeric_limits<double>::infinity();
  switch (s % 7) {
    case 0:  // any magnitude and sign: rounding of sums, squares and divisions
      return std::ldexp(static_cast<double>(rng.Next() % 1000000) - 500000.0, rng.Below(80) - 40);
    case 1:  // few distinct values: equal extremes must keep their first time
      return static_cast<double>(rng.Below(7) - 3);
    case 2:  // rising: a new maximum every record
      return static_cast<double>(r) * 0.1;
    case 3:  // falling: a new minimum every record
      return -static_cast<double>(r) * 3.0;
    case 4:  // a large offset: the sums cancel, the running deviation counts
      return 1e12 + static_cast<double>(rng.Below(5));
    case 5: {  // specials: NaN changes no extreme, signed zeros compare equal
      const double specials[] = {std::nan(""), inf, -inf, -0.0, 0.0, 5e-324, 1.0};
      return specials[rng.Below(7)];
    }
    default:  // one value throughout
      return 42.0;
  }
}

// DbSignals of u8 channels of a small file, for the batch to work on.
class Signals {
 public:
  explicit Signals(int count) : m_file(Image4(count), "signals.mf4") {
    EXPECT_TRUE(m_file.ok);
    for (CCNBlockOp* c : AllChannels(m_file.mdf)) {
      if (!c->IsTimeChannel()) m_channels.push_back(c);
    }
  }
  // Fresh signals of the first count channels.
  std::vector<DbSignal> Make(int count) const {
    const auto n = std::min<ptrdiff_t>(count, static_cast<ptrdiff_t>(m_channels.size()));
    return {m_channels.begin(), m_channels.begin() + n};
  }

 private:
  static Image Image4(int count) {
    std::vector<Channel> channels = {Master("t")};
    for (int i = 0; i < count; ++i) channels.push_back(Ch("S" + std::to_string(i), kU, 8, 8));
    Image image;
    Build(File4({Group(channels, 9, 0, [](uint64_t, std::vector<uint8_t>&) {})}), image);
    return image;
  }

  Opened m_file;
  std::vector<CCNBlockOp*> m_channels;
};

// The values a DbSignal takes out of a record are exactly those the channel's
// own extraction gives, for every layout: whole bytes of every width and
// sign, floats, bit fields, odd widths, big-endian values and conversions.
TEST(DbSignal, ReadsWhatTheChannelReads) {
  const std::vector<ValueLayout> layouts = AllLayouts();
  const std::vector<Channel> channels = LayoutChannels(layouts);
  const uint32_t size = LayoutAt(layouts.size());
  // Pseudo-random bytes: every pattern of sign and magnitude shows up.
  uint64_t seed = 0x9E3779B97F4A7C15ULL;
  TempDir dir;
  const std::string path = WriteMdf(File4({Group(channels, size, 64,
                                                 [&](uint64_t r, std::vector<uint8_t>& rec) {
                                                   for (uint8_t& b : rec) {
                                                     seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
                                                     b = static_cast<uint8_t>(seed >> 56);
                                                   }
                                                   PutF64(rec, 0, static_cast<double>(r));
                                                 })}),
                                    dir.File("layouts.mf4"));
  CMDFFileOp mdf;
  ASSERT_TRUE(mdf.ReadFile(path.c_str()));
  const std::vector<CCNBlockOp*> all = AllChannels(mdf);
  ASSERT_EQ(all.size(), layouts.size() + 1);
  CCGBlockOp* group = all[0]->GetChannelGroup();
  std::vector<char> record(group->GetDataRecordSize());
  for (size_t i = 1; i < all.size(); ++i) {
    CCNBlockOp* c = all[i];
    SCOPED_TRACE(c->GetName());
    const DbSignal signal(c);
    for (uint64_t r = 0; r < group->GetRecordCount(); ++r) {
      ASSERT_TRUE(group->ReadRecord(record.data(), r));
      const char* p0 = record.data() + c->GetByteOffset() + c->GetStartBit() / 8;
      if (signal.StoresDouble()) {
        const double want = signal.HasCustomScaling() ? c->getValue(p0) : c->GetFloat(p0);
        const double got = signal.ReadDouble(record.data(), r);
        EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << r << ": " << got << " vs " << want;
      } else {
        EXPECT_EQ(signal.ReadInteger(record.data(), r), c->GetInteger(p0)) << r;
        // The number stored and counted is the value the channel stands for.
        if (c->GetConversion() == nullptr) {
          EXPECT_EQ(signal.ReadValue(record.data(), r), c->getValue(p0)) << r;
        }
      }
    }
  }
}

// For every number of signals (whole and partial vectors, one and several),
// block size and kernel: the batch leaves each signal exactly as
// ProcessValue with accumulation does, also over several calls and without
// any record.
TEST(StatisticsBatch, MatchesProcessValueBitForBit) {
  const Signals source(13);
  for (const auto kernel : {CStatisticsBatch::Kernel::kBest, CStatisticsBatch::Kernel::kPortable}) {
    for (int count : {1, 2, 3, 4, 5, 7, 8, 9, 13}) {
      for (size_t capacity : {size_t{1}, size_t{5}, size_t{64}}) {
        for (uint64_t records : {0, 1, 2, 300}) {
          const std::string what = std::string(kernel == CStatisticsBatch::Kernel::kBest ? "best" : "portable") +
                                   " kernel, " + std::to_string(count) + " signals, blocks of " +
                                   std::to_string(capacity) + ", " + std::to_string(records) + " records";
          std::vector<DbSignal> want = source.Make(count);
          std::vector<DbSignal> got = source.Make(count);
          ASSERT_EQ(got.size(), static_cast<size_t>(count));
          std::vector<DbSignal*> lanes;
          for (DbSignal& s : got) lanes.push_back(&s);
          CStatisticsBatch batch(lanes, capacity, kernel);
          ASSERT_EQ(batch.Capacity(), capacity);

          Rng rng{0x243F6A8885A308D3ULL};
          std::vector<double> times(capacity);
          for (uint64_t first = 0; first < records; first += capacity) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(capacity, records - first));
            for (size_t i = 0; i < n; ++i) {
              const uint64_t r = first + i;
              // Times repeat in pairs: the first of equal extremes keeps its time.
              times[i] = 0.5 * static_cast<double>(r / 2);
              for (int s = 0; s < count; ++s) {
                const double v = ValueOf(s, r, rng);
                batch.Values(i)[s] = v;
                want[static_cast<size_t>(s)].ProcessValue(static_cast<int64_t>(r), times[i], v, true);
              }
            }
            batch.Process(static_cast<int64_t>(first), n, times.data());
          }
          batch.WriteBack();
          for (int s = 0; s < count; ++s) {
            ExpectSameStatistics(got[static_cast<size_t>(s)], want[static_cast<size_t>(s)],
                                 what + ", signal " + std::to_string(s));
          }
        }
      }
    }
  }
}

// Over many records of every value layout, several blocks long, a second
// master among the data channels and a group cut short in mid-block: the
// statistics document holds what ReadValue and ProcessValue give record by
// record (read back from its 19-digit numbers, which restore every double).
TEST(ChannelStatistics, ManyRecordsMatchOneValueAtATime) {
  std::vector<ValueLayout> layouts = AllLayouts();
  layouts.push_back({"far 1", 4, 64, 0, nullptr});
  layouts.push_back({"far 2", 4, 64, 0, nullptr});
  std::vector<Channel> channels = LayoutChannels(layouts);
  const uint32_t at = LayoutAt(layouts.size());
  channels.push_back(Master("t2", at));  // a second master: extremes only
  const uint32_t size = at + 8;
  const uint64_t records = 5000;
  uint64_t seed = 0x9E3779B97F4A7C15ULL;
  auto fill = [&](uint64_t r, std::vector<uint8_t>& rec) {
    for (uint8_t& b : rec) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // Mostly small bytes, so that extremes recur and equal values meet.
      b = static_cast<uint8_t>((seed >> 56) % 5 == 0 ? seed >> 48 : (seed >> 60));
    }
    // Finite floats: a NaN would make the document unreadable as JSON. The
    // "far" ones spread so little for their distance from 0 that their sums
    // of squares cancel out, yet enough to move the running mean.
    for (size_t i = 0; i < layouts.size(); ++i) {
      const ValueLayout& l = layouts[i];
      const uint32_t p = LayoutAt(i);
      const bool far = l.name.compare(0, 3, "far") == 0;
      const double v = far ? std::ldexp(1.0, 20) * static_cast<double>(i) + 0.015625 * (rec[p] % 4)
                           : static_cast<double>(rec[p]) / 3.0 - 10.0;
      const bool bigEndian = l.dataType == kF + 1;
      if (l.dataType == kF && l.bits == 32) PutF32(rec, p, static_cast<float>(v));
      if ((l.dataType == kF || bigEndian) && l.bits == 64) PutF64(rec, p, v, bigEndian);
    }
    PutF64(rec, 0, 0.01 * static_cast<double>(r));
    PutF64(rec, at, 100.0 - static_cast<double>(r % 97));
  };
  DataGroup whole = Group(channels, size, records, fill);
  seed = 0x9E3779B97F4A7C15ULL;
  DataGroup cut = Group(channels, size, records, fill);
  const uint64_t kept = 3001;
  cut.data.resize(kept * size + size / 2);

  TempDir dir;
  for (const auto& [name, group, expected] :
       {std::make_tuple("whole", &whole, records), std::make_tuple("cut", &cut, kept)}) {
    SCOPED_TRACE(name);
    const std::string mdf = WriteMdf(File4({*group}), dir.File(std::string(name) + ".mf4"));
    const std::string json = dir.File(std::string(name) + ".json");
    EXPECT_EQ(Printed([&] { EXPECT_EQ(GetChannelStatistics(mdf.c_str(), json.c_str()), 1); }),
              expected == records ? ""
                                  : "Channel group 1: only " + std::to_string(expected) + " of " +
                                        std::to_string(records) + " records could be read\n");

    // The reference, one value at a time.
    CMDFFileOp reader;
    ASSERT_TRUE(reader.ReadFile(mdf.c_str()));
    std::vector<DbSignal> want;
    for (CCNBlockOp* c : AllChannels(reader)) want.emplace_back(c);
    CCGBlockOp* cg = want[0].channel->GetChannelGroup();
    std::vector<char> record(cg->GetDataRecordSize());
    for (uint64_t r = 0; r < expected; ++r) {
      ASSERT_TRUE(cg->ReadRecord(record.data(), r));
      const double t = want[0].ReadValue(record.data(), r);
      for (DbSignal& s : want) {
        s.ProcessValue(static_cast<int64_t>(r), t, s.ReadValue(record.data(), r), !s.channel->IsTimeChannel());
      }
    }

    // The record indices reach the statistics only through the running
    // mean, which the document shows only where the sums cancel out: make
    // sure that some channel's deviation comes from the running mean.
    int fromRunningMean = 0;
    for (const DbSignal& s : want) {
      if (s.channel->IsTimeChannel()) continue;
      const double n = static_cast<double>(expected), x = s.sum / n;
      if (s.minValue < s.maxValue && (n * x * x + (s.sumOfSquares - 2.0 * x * s.sum)) / n <= 0.0) ++fromRunningMean;
    }
    EXPECT_GT(fromRunningMean, 0);

    jsonxx::Object doc;
    ASSERT_TRUE(doc.parse(ReadText(json)));
    ASSERT_TRUE(doc.has<jsonxx::Array>("Channels"));
    const jsonxx::Array& entries = doc.get<jsonxx::Array>("Channels");
    ASSERT_EQ(entries.size(), want.size() - 1);
    for (size_t i = 1; i < want.size(); ++i) {
      const DbSignal& s = want[i];
      const jsonxx::Object& entry = entries.get<jsonxx::Object>(static_cast<unsigned>(i - 1));
      const std::string what = entry.get<jsonxx::String>("name");
      const double count = static_cast<double>(expected);
      const double average = s.minValue == s.maxValue ? s.minValue : s.sum / count;
      const std::pair<const char*, double> keys[] = {
          {"num_records", count},
          {"min_time", want[0].minValue},
          {"max_time", want[0].maxValue},
          {"min", s.ScaleValue(s.minValue)},
          {"max", s.ScaleValue(s.maxValue)},
          {"time_at_min", s.timeAtMin},
          {"time_at_max", s.timeAtMax},
          {"avg", s.ScaleValue(average)},
          {"std_dev", s.slope * s.GetStdDev(count)},
          {"first_value", s.ScaleValue(s.firstValue)},
      };
      for (const auto& [key, value] : keys) {
        ASSERT_TRUE(entry.has<jsonxx::Number>(key)) << what << ", " << key;
        const double got = static_cast<double>(entry.get<jsonxx::Number>(key));
        EXPECT_TRUE(Same(got, value)) << what << ", " << key << ": " << got << " vs " << value;
      }
    }
  }
}

}  // namespace
