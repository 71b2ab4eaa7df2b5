#include "signaldb/MdfTlbDb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "foundation/CBoundary.h"
#include "foundation/CppSQLite3U.h"
#include "foundation/GlobalFunctions.h"
#include "foundation/LibUtils.h"
#include "foundation/jsonxx.h"
#include "mdf/BlockOp.h"
#include "mdf/CCBlockOp.h"
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/MDFFileOp.h"
#include "signaldb/SignalDbSchema.h"

namespace {

// Commits come after the first record whose executions push the count past this.
constexpr int kExecutionsPerCommit = 50000;

// Fixed values of every Messages and Channels row the builder writes.
constexpr int kDecimals = -1;
constexpr int kStartBit = 0;
constexpr int kBigEndian = 1;
constexpr int kMuxValue = -1;
constexpr int kCollectionMask = 1;

// Narrow text (SQL, and the UTF-8 texts of the MDF reader) for the
// wide-string wrapper, which hands it to SQLite as the same UTF-8 again.
std::wstring Wide(const std::string& text) { return WideFromUtf8(text); }

std::wstring Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::wstring Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  return Wide(text);
}

// The value of its text with six digits after the point, which is what the
// Network_Statistics rows hold. The numbers are bound, not written into the
// SQL: a locale's decimal comma, or an infinite time, would make that text
// no SQL at all.
double SixDecimals(double value) {
  if (!std::isfinite(value)) return value;
  char text[400];  // the longest fixed-point double with six decimals fits
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  if (written.ec != std::errc()) return value;
  double rounded = value;
  (void)std::from_chars(text, written.ptr, rounded);
  return rounded;
}

// Runs a statement that needs no binding (DDL, PRAGMA, transactions). A
// PRAGMA that answers with a row is run by the first step all the same.
void Run(CppSQLite3DB& db, const std::wstring& sql) { (void)db.execQuery(sql.c_str()); }

constexpr double kTwoTo63 = 9223372036854775808.0;

// A state code goes into its INTEGER column as the integer it is; a code
// that is none (a nested conversion's physical value, a fractional key)
// keeps its value as a REAL, which the column takes as well.
// Answers whether it was an integer.
bool BindStateCode(CppSQLite3Statement& insert, int param, double code) {
  if (code >= -kTwoTo63 && code < kTwoTo63 && std::trunc(code) == code) {
    insert.bind(param, static_cast<long long>(code));
    return true;
  }
  insert.bind(param, code);
  return std::isnan(code);  // a NaN is stored as NULL, as elsewhere
}

// The fewest bits (at least 1) of an unsigned integer that holds max.
uint32_t UnsignedBits(double max) {
  uint32_t need = 1;
  while (need < 64 && max >= std::ldexp(1.0, static_cast<int>(need))) ++need;
  return need;
}

// DataType and BitLength of a Channels row of a message of recordCount
// records. The export writes the stored values in the described width. A
// virtual channel has no bits of its own, but its raw values run up to the
// last record index. A state-encoded channel describes its codes: a default
// code one above a table's largest key, or a range index, may not fit the
// channel's own bits, a negative code needs a signed type, and a code that
// is no integer a double.
void DescribeStoredType(const DbSignal& s, uint64_t recordCount, int& dataType, uint32_t& bitLength) {
  dataType = GetTrelDataType(*s.channel);
  bitLength = s.bitCount;
  if (s.channel->IsVirtual()) bitLength = UnsignedBits(recordCount > 0 ? static_cast<double>(recordCount - 1) : 0.0);
  if (!s.StoresStateCode() || s.channel->IsFloat() || s.minValue > s.maxValue) return;
  if (s.fractionalCodes) {
    dataType = 4;
    bitLength = 64;
    return;
  }
  if (s.minValue < 0.0) dataType = 1;
  uint32_t need = 1;
  if (dataType == 1) {
    while (need < 64 && (s.maxValue >= std::ldexp(1.0, static_cast<int>(need) - 1) ||
                         s.minValue < -std::ldexp(1.0, static_cast<int>(need) - 1))) {
      ++need;
    }
  } else {
    need = UnsignedBits(s.maxValue);
  }
  bitLength = std::max(bitLength, need);
}

// Message name and network of a group from the comment of its first stored
// channel.
void MessageNameAndNetwork(const CCNBlockOp& first, int groupOrdinal, std::wstring& name,
                           std::wstring& network) {
  std::string message, net;
  if (signaldb::SplitChannelComment(first.GetComment(), message, net)) {
    name = Wide(message);
    network = Wide(net);
    return;
  }
  char text[32];
  std::snprintf(text, sizeof text, signaldb::kDefaultMessageNameFormat, groupOrdinal);
  name = Wide(text);
  network = Wide(signaldb::kDefaultNetwork);
}

bool Passes(const CCNBlockOp& channel, const std::set<std::string>* filter) {
  return filter == nullptr || filter->count(GetUniqueChannelName(channel)) != 0;
}

// The state of one conversion call.
class CDbBuilder {
 public:
  CDbBuilder(CppSQLite3DB& db, const std::set<std::string>* filter, double measurementStart)
      : m_db(db), m_filter(filter), m_start(measurementStart) {}

  // Starts a message for the group of first (the group's first channel that
  // passes the filter): its data tables and state rows.
  void CreateNewMessage(CCNBlockOp& first, int groupOrdinal);
  // Streams the records of the message just started into its data tables.
  void LoadRecords(int groupOrdinal);
  // The Messages row and the Channels rows of a message.
  void AddMessageInfo(const DbMessage& message);

  const std::vector<DbMessage>& Messages() const { return m_messages; }

 private:
  void InsertStates(const DbSignal& signal);

  CppSQLite3DB& m_db;
  const std::set<std::string>* m_filter;  // borrowed; null: every channel
  double m_start;
  std::vector<DbMessage> m_messages;
  uint32_t m_lastSignalId = 0;
  int m_executions = 0;  // runs on from message to message
};

void CDbBuilder::CreateNewMessage(CCNBlockOp& first, int groupOrdinal) {
  DbMessage message;
  MessageNameAndNetwork(first, groupOrdinal, message.name, message.network);
  message.id = static_cast<int32_t>(m_messages.size() + 1);

  // A message's tables and state rows are written outside the transaction.
  Run(m_db, L"COMMIT TRANSACTION");

  ReportChannelsLeftOut(groupOrdinal, ChannelsHoldingNoNumber(*first.GetChannelGroup(), m_filter));
  message.signals.emplace_back(first.GetTimeChannel());
  for (CCNBlockOp* c = &first; c != nullptr; c = c->GetNextCN()) {
    if (c->IsTimeChannel() || !c->HoldsNumber() || !Passes(*c, m_filter)) continue;
    DbSignal signal(c);
    signal.id = ++m_lastSignalId;
    message.signals.push_back(std::move(signal));
  }
  ReportFormulasNotEvaluated(groupOrdinal, message.signals);

  const int signalCount = static_cast<int>(message.signals.size()) - 1;
  const int tables = signaldb::DataTableCount(signalCount);
  std::vector<signaldb::SignalColumn> columns;
  for (int table = 1; table <= tables; ++table) {
    columns.clear();
    const int last = signaldb::LastSignalOfTable(table, signalCount);
    for (int position = signaldb::FirstSignalOfTable(table); position <= last; ++position) {
      const DbSignal& s = message.signals[static_cast<size_t>(position)];
      columns.push_back(s.StoresDouble()        ? signaldb::SignalColumn::kDouble
                        : s.StoresUnsigned64() ? signaldb::SignalColumn::kUnsigned64
                                               : signaldb::SignalColumn::kInteger);
    }
    Run(m_db, Wide(signaldb::CreateDataTableSql(message.id, table, columns)));
  }
  for (size_t i = 1; i < message.signals.size(); ++i) InsertStates(message.signals[i]);

  m_messages.push_back(std::move(message));
  Run(m_db, L"BEGIN TRANSACTION");
}

void CDbBuilder::InsertStates(const DbSignal& signal) {
  std::map<double, std::string> states;
  if (!signal.GetStates(states) || states.empty()) return;
  CppSQLite3Statement insert =
      m_db.compileStatement(Format("INSERT INTO ChannelStates VALUES (%u, ?, ?)", signal.id).c_str());
  for (const auto& [value, text] : states) {
    insert.bind(1, Wide(text).c_str());
    insert.bind(2, value);
    insert.execDML();
  }
}

void CDbBuilder::LoadRecords(int groupOrdinal) {
  DbMessage& message = m_messages.back();
  std::vector<DbSignal>& signals = message.signals;
  CCGBlockOp* group = signals[0].channel->GetChannelGroup();
  const CCNBlockOp* master = signals[0].channel;
  const uint64_t count = group->GetRecordCount();
  const int signalCount = static_cast<int>(signals.size()) - 1;
  const int tables = signaldb::DataTableCount(signalCount);

  std::vector<UInt64Text> texts(signals.size());
  std::vector<CppSQLite3Statement> inserts;
  inserts.reserve(static_cast<size_t>(tables));
  for (int table = 1; table <= tables; ++table) {
    const int columns = signaldb::LastSignalOfTable(table, signalCount) - signaldb::FirstSignalOfTable(table) + 1;
    inserts.push_back(m_db.compileStatement(
        Wide(signaldb::InsertDataRowSql(message.id, table, columns > 0 ? columns : 0)).c_str()));
  }
  std::vector<char> record(group->GetDataRecordSize() > 0 ? group->GetDataRecordSize() : 1);
  const char* const buffer = record.data();
  const uint32_t masterAt = master->FitsInRecord() ? master->GetByteOffset() + master->GetStartBit() / 8 : 0;

  // The statistics of the data signals, signal k at batch lane k - 1; an
  // integer column's raw integer is kept beside its double (integers[k])
  // so that it is bound exactly, and an unsigned 64-bit one has room for its
  // text (texts[k], declared before the statements that read it in place).
  std::vector<DbSignal*> data;
  for (size_t k = 1; k < signals.size(); ++k) data.push_back(&signals[k]);
  CStatisticsBatch batch(data);
  double* const values = batch.Values(0);
  std::vector<int64_t> integers(signals.size());

  uint64_t r = 0;
  for (; r < count; ++r) {
    if (!group->ReadRecord(record.data(), r)) break;
    const double t = master->getValue(buffer + masterAt, r);
    const double absolute = m_start + t;
    for (size_t k = 1; k < signals.size(); ++k) {
      const DbSignal& signal = signals[k];
      if (signal.StoresDouble() || signal.StoresStateCode()) {
        values[k - 1] = signal.ReadDouble(buffer, r);
      } else {
        integers[k] = signal.ReadInteger(buffer, r);
        values[k - 1] = signal.IntegerValue(integers[k]);
      }
    }
    signals[0].ProcessValue(static_cast<int64_t>(r), t, absolute, false);
    batch.Process(static_cast<int64_t>(r), 1, &t);
    // Signal k (from 1) goes to table (k - 1) / 500 as parameter (k - 1) % 500 + 2.
    for (int table = 0; table < tables; ++table) {
      CppSQLite3Statement& insert = inserts[static_cast<size_t>(table)];
      insert.bind(1, absolute);
      const size_t first = static_cast<size_t>(table) * signaldb::kMaxSignalsPerTable + 1;
      const size_t end = std::min(signals.size(), first + signaldb::kMaxSignalsPerTable);
      int param = 2;
      for (size_t k = first; k < end; ++k, ++param) {
        if (signals[k].StoresDouble()) {
          insert.bind(param, values[k - 1]);
        } else if (signals[k].StoresStateCode()) {
          if (!BindStateCode(insert, param, values[k - 1])) signals[k].fractionalCodes = true;
        } else if (signals[k].StoresUnsigned64()) {
          insert.bind(param, static_cast<uint64_t>(integers[k]), texts[k]);
        } else {
          insert.bind(param, static_cast<long long>(integers[k]));
        }
      }
    }
    for (CppSQLite3Statement& insert : inserts) {
      insert.execDML();
      ++m_executions;
    }
    if (m_executions > kExecutionsPerCommit) {
      m_executions = 0;
      Run(m_db, L"COMMIT TRANSACTION");
      Run(m_db, L"BEGIN TRANSACTION");
    }
  }
  batch.WriteBack();
  message.recordCount = r;
  if (r < count) ReportGroupTruncated(groupOrdinal, r, count);
}

void CDbBuilder::AddMessageInfo(const DbMessage& message) {
  const int signalCount = static_cast<int>(message.signals.size()) - 1;
  const DbSignal& master = message.signals[0];
  CppSQLite3Statement row = m_db.compileStatement(
      Format("INSERT INTO Messages VALUES (%d, ?, '', %d, '%s', ?, ?, ?, 0, 0, ?, 0, 0, 8)", message.id,
             signalCount, signaldb::DataTableName(message.id, 1).c_str())
          .c_str());
  row.bind(1, message.name.c_str());
  row.bind(2, message.network.c_str());
  row.bind(3, master.minValue);
  row.bind(4, master.maxValue);
  row.bind(5, static_cast<long long>(message.recordCount));
  row.execDML();

  const double count = static_cast<double>(message.recordCount);
  const std::wstring empty;
  for (int i = 1; i <= signalCount; ++i) {
    const DbSignal& s = message.signals[static_cast<size_t>(i)];
    int dataType = 0;
    uint32_t bitLength = 0;
    DescribeStoredType(s, message.recordCount, dataType, bitLength);
    CppSQLite3Statement channel = m_db.compileStatement(
        Format("INSERT INTO Channels VALUES (%u, %d, %d, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, %d, 0, ?, ?, ?, "
               "%d, %u, %u, %d, %d, %d, %u, %d)",
               s.id, message.id, i, kDecimals, dataType, s.byteOffset, bitLength,
               kStartBit, kBigEndian, kMuxValue, s.id, kCollectionMask)
            .c_str());
    const double average =
        s.minValue == s.maxValue ? s.minValue : (count != 0.0 ? s.sum / count : s.sum);
    channel.bind(1, s.name.c_str());
    channel.bind(2, Wide(s.SignalTypeText()).c_str());
    channel.bind(3, s.minValue);
    channel.bind(4, s.maxValue);
    channel.bind(5, average);
    channel.bind(6, average);
    channel.bind(7, s.GetStdDev(count));
    channel.bind(8, message.network.c_str());
    channel.bind(9, s.unit.c_str());
    channel.bind(10, empty.c_str());
    channel.bind(11, empty.c_str());
    channel.bind(12, s.slope);
    channel.bind(13, s.offset);
    channel.execDML();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// DbSignal

DbSignal::DbSignal(CCNBlockOp* channel_)
    : name(WideFromUtf8(channel_->GetName())),
      unit(WideFromUtf8(channel_->GetUnit())),
      minValue(DBL_MAX),
      maxValue(-DBL_MAX),
      timeAtMin(DBL_MAX),
      timeAtMax(-DBL_MAX),
      bitCount(channel_->GetBitCount()),
      byteOffset(channel_->GetByteOffset()),
      channel(channel_) {
  if (CCCBlockOp* conversion = channel->GetConversion()) {
    const bool hasStates = !conversion->GetStates().empty();
    const bool linear = conversion->GetLinearFormula(slope, offset);
    if (linear) {
      scalingType = kRawValue;  // a linear conversion has no state texts
    } else {
      scalingType = hasStates ? kStateEncoded : kCustomScaling;
    }
  }
  storesDouble = channel->IsFloat() || HasCustomScaling();
  storesUnsigned64 = !storesDouble && !StoresStateCode() && channel->HoldsUnsigned64();
  valueOffset = channel->FitsInRecord() ? channel->GetByteOffset() + channel->GetStartBit() / 8 : 0;
  decode = ChooseDecode();
}

bool DbSignal::GetStates(std::map<double, std::string>& states) const {
  CCCBlockOp* conversion = channel->GetConversion();
  if (conversion == nullptr) return false;
  states = conversion->GetStates();
  return true;
}

double DbSignal::GetStdDev(double count) const {
  if (minValue >= maxValue || count == 0.0) return 0.0;
  const double x = sum / count;
  double v = (count * x * x + (sumOfSquares - 2.0 * x * sum)) / count;
  if (v <= 0.0) {
    // The sums cancelled out; fall back on the running deviation.
    v = m2 / (count - 1.0);
    if (v <= 0.0) return 0.0;
  }
  return std::sqrt(v);
}

double DbSignal::ReadDoubleFromChannel(const char* p) const {
  return HasCustomScaling() || StoresStateCode() ? channel->getValue(p) : channel->GetFloat(p);
}

double DbSignal::ReadDoubleOfIndex(uint64_t index) const {
  return HasCustomScaling() || StoresStateCode() ? channel->getValue(nullptr, index) : static_cast<double>(index);
}

int64_t DbSignal::ReadIntegerFromChannel(const char* p) const { return channel->GetInteger(p); }

DbSignal::Decode DbSignal::ChooseDecode() const {
  if (channel->IsVirtual()) return Decode::kIndex;
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
  return Decode::kChannel;
#else
  // A conversion to apply, a value that does not fit the record or one that
  // starts inside a byte: the channel knows how.
  if (HasCustomScaling() || StoresStateCode() || !channel->FitsInRecord() || channel->GetStartBit() % 8 != 0) {
    return Decode::kChannel;
  }
  const uint32_t bits = channel->GetBitCount();
  switch (channel->GetTypeCode()) {
    case CCNBlockOp::kUnsignedLE:
      return bits == 8 ? Decode::kU8 : bits == 16 ? Decode::kU16 : bits == 32 ? Decode::kU32
                                                                             : bits == 64 ? Decode::kU64 : Decode::kChannel;
    case CCNBlockOp::kSignedLE:
      return bits == 8 ? Decode::kI8 : bits == 16 ? Decode::kI16 : bits == 32 ? Decode::kI32
                                                                             : bits == 64 ? Decode::kI64 : Decode::kChannel;
    case CCNBlockOp::kFloatLE:
    case CCNBlockOp::kDoubleLE:
      return bits == 32 ? Decode::kF32 : bits == 64 ? Decode::kF64 : Decode::kChannel;
    default:
      return Decode::kChannel;
  }
#endif
}

const char* DbSignal::SignalTypeText() const {
  switch (scalingType) {
    case kCustomScaling:
      return signaldb::kSignalTypeDouble;
    case kStateEncoded:
      return signaldb::kSignalTypeStateEncoded;
    default:
      return signaldb::kSignalTypeRaw;
  }
}

// ---------------------------------------------------------------------------
// CValueGather

CValueGather::CValueGather(const std::vector<DbSignal*>& signals) {
  for (size_t k = 0; k < signals.size(); ++k) {
    const DbSignal& s = *signals[k];
    const Slot slot{s.valueOffset, static_cast<uint32_t>(k)};
    switch (s.decode) {
      case Decode::kU8: m_u8.push_back(slot); break;
      case Decode::kI8: m_i8.push_back(slot); break;
      case Decode::kU16: m_u16.push_back(slot); break;
      case Decode::kI16: m_i16.push_back(slot); break;
      case Decode::kU32: m_u32.push_back(slot); break;
      case Decode::kI32: m_i32.push_back(slot); break;
      case Decode::kI64: m_i64.push_back(slot); break;
      case Decode::kU64: m_u64.push_back(slot); break;
      case Decode::kF32: m_f32.push_back(slot); break;
      case Decode::kF64: m_f64.push_back(slot); break;
      case Decode::kChannel:
      case Decode::kIndex: m_channel.emplace_back(&s, slot.lane); break;
    }
  }
}

void CValueGather::Read(const char* records, size_t recordSize, uint64_t firstIndex, size_t count, double* values,
                        size_t stride) const {
  ReadAll<uint8_t>(m_u8, records, recordSize, count, values, stride);
  ReadAll<int8_t>(m_i8, records, recordSize, count, values, stride);
  ReadAll<uint16_t>(m_u16, records, recordSize, count, values, stride);
  ReadAll<int16_t>(m_i16, records, recordSize, count, values, stride);
  ReadAll<uint32_t>(m_u32, records, recordSize, count, values, stride);
  ReadAll<int32_t>(m_i32, records, recordSize, count, values, stride);
  ReadAll<int64_t>(m_i64, records, recordSize, count, values, stride);
  ReadAll<uint64_t>(m_u64, records, recordSize, count, values, stride);
  ReadAll<float>(m_f32, records, recordSize, count, values, stride);
  ReadAll<double>(m_f64, records, recordSize, count, values, stride);
  for (const auto& [signal, lane] : m_channel) {
    for (size_t i = 0; i < count; ++i) {
      values[i * stride + lane] = signal->ReadValue(records + i * recordSize, firstIndex + i);
    }
  }
}

// ---------------------------------------------------------------------------
// CStatisticsBatch

namespace {

using Lanes = CStatisticsBatch::Lanes;
constexpr size_t kWidth = CStatisticsBatch::kWidth;

typedef double V2 __attribute__((vector_size(2 * sizeof(double))));
typedef double V4 __attribute__((vector_size(4 * sizeof(double))));

// DbSignal::ProcessValue for index > 0 and accumulate set, over count
// records, on vectors V of consecutive lanes. Each line is the scalar
// statement it stands for; the comparisons pick lane by lane, so equal
// extremes keep their first time and a NaN changes no extreme, as in the
// scalar code. Inlined into each kernel below, so that one body serves
// every instruction set.
//
// The Lanes of a record are independent of each other, so their divisions
// overlap; only the same Lanes of the next record waits on them.
template <typename V>
inline __attribute__((always_inline)) void ProcessLanes(Lanes* lanes, size_t lanesCount, const double* values,
                                                        size_t stride, size_t count, int64_t firstIndex,
                                                        const double* times) {
  constexpr size_t w = sizeof(V) / sizeof(double);
  for (size_t r = 0; r < count; ++r, values += stride) {
    V vn, vt;
    const double n = static_cast<double>(firstIndex + static_cast<int64_t>(r) + 1);
    for (size_t i = 0; i < w; ++i) {
      vn[i] = n;
      vt[i] = times[r];
    }
    for (size_t g = 0; g < lanesCount; ++g) {
      Lanes& l = lanes[g];
      for (size_t at = 0; at < kWidth; at += w) {
        V v, minV, maxV, tMin, tMax, sum, mean, m2, sq;
        std::memcpy(&v, values + g * kWidth + at, sizeof v);
        std::memcpy(&minV, l.minValue + at, sizeof v);
        std::memcpy(&maxV, l.maxValue + at, sizeof v);
        std::memcpy(&tMin, l.timeAtMin + at, sizeof v);
        std::memcpy(&tMax, l.timeAtMax + at, sizeof v);
        std::memcpy(&sum, l.sum + at, sizeof v);
        std::memcpy(&mean, l.mean + at, sizeof v);
        std::memcpy(&m2, l.m2 + at, sizeof v);
        std::memcpy(&sq, l.sumOfSquares + at, sizeof v);
        const auto above = v > maxV;
        maxV = above ? v : maxV;
        tMax = above ? vt : tMax;
        const auto below = v < minV;
        minV = below ? v : minV;
        tMin = below ? vt : tMin;
        sq += v * v;
        sum += v;
        const V d = v - mean;
        mean += d / vn;
        m2 += d * (v - mean);
        std::memcpy(l.minValue + at, &minV, sizeof v);
        std::memcpy(l.maxValue + at, &maxV, sizeof v);
        std::memcpy(l.timeAtMin + at, &tMin, sizeof v);
        std::memcpy(l.timeAtMax + at, &tMax, sizeof v);
        std::memcpy(l.sum + at, &sum, sizeof v);
        std::memcpy(l.mean + at, &mean, sizeof v);
        std::memcpy(l.m2 + at, &m2, sizeof v);
        std::memcpy(l.sumOfSquares + at, &sq, sizeof v);
      }
    }
  }
}

// Two lanes per instruction: SSE2, which every x86-64 processor has.
void ProcessPortable(Lanes* lanes, size_t lanesCount, const double* values, size_t stride, size_t count,
                     int64_t firstIndex, const double* times) {
  ProcessLanes<V2>(lanes, lanesCount, values, stride, count, firstIndex, times);
}

#if defined(__x86_64__)
// Four lanes per instruction. AVX2 brings no fused multiply-add, and none
// may appear here: it would round v * v and d * (v - mean) differently.
__attribute__((target("avx2"))) void ProcessAvx2(Lanes* lanes, size_t lanesCount, const double* values, size_t stride,
                                                 size_t count, int64_t firstIndex, const double* times) {
  ProcessLanes<V4>(lanes, lanesCount, values, stride, count, firstIndex, times);
}
#endif

CStatisticsBatch::ProcessFn BestKernel() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return ProcessAvx2;
#endif
  return ProcessPortable;
}

}  // namespace

CStatisticsBatch::CStatisticsBatch(std::vector<DbSignal*> signals, size_t capacity, Kernel kernel)
    : m_signals(std::move(signals)),
      m_lanes((m_signals.size() + kWidth - 1) / kWidth),
      m_capacity(std::max<size_t>(capacity, 1)),
      m_stride(m_lanes.size() * kWidth),
      // Padding lanes hold zeros throughout: they compute harmlessly, and
      // nothing reads them back.
      m_values(m_capacity * m_stride, 0.0),
      m_process(kernel == Kernel::kBest ? BestKernel() : ProcessPortable) {
  for (size_t k = 0; k < m_signals.size(); ++k) {
    const DbSignal& s = *m_signals[k];
    Lanes& l = m_lanes[k / kWidth];
    const size_t i = k % kWidth;
    l.minValue[i] = s.minValue;
    l.maxValue[i] = s.maxValue;
    l.timeAtMin[i] = s.timeAtMin;
    l.timeAtMax[i] = s.timeAtMax;
    l.sum[i] = s.sum;
    l.mean[i] = s.mean;
    l.m2[i] = s.m2;
    l.sumOfSquares[i] = s.sumOfSquares;
    l.firstValue[i] = s.firstValue;
  }
}

void CStatisticsBatch::Process(int64_t firstIndex, size_t count, const double* times) {
  if (count == 0) return;
  const double* values = m_values.data();
  if (firstIndex == 0) {
    First(values, times[0]);
    ++firstIndex;
    --count;
    ++times;
    values += m_stride;
  }
  m_process(m_lanes.data(), m_lanes.size(), values, m_stride, count, firstIndex, times);
}

void CStatisticsBatch::First(const double* values, double time) {
  for (size_t k = 0; k < m_signals.size(); ++k) {
    Lanes& l = m_lanes[k / kWidth];
    const size_t i = k % kWidth;
    const double v = values[k];
    l.minValue[i] = l.maxValue[i] = l.sum[i] = l.mean[i] = l.firstValue[i] = v;
    l.sumOfSquares[i] = v * v;
    l.timeAtMin[i] = l.timeAtMax[i] = time;
  }
}

void CStatisticsBatch::WriteBack() const {
  for (size_t k = 0; k < m_signals.size(); ++k) {
    DbSignal& s = *m_signals[k];
    const Lanes& l = m_lanes[k / kWidth];
    const size_t i = k % kWidth;
    s.minValue = l.minValue[i];
    s.maxValue = l.maxValue[i];
    s.timeAtMin = l.timeAtMin[i];
    s.timeAtMax = l.timeAtMax[i];
    s.sum = l.sum[i];
    s.mean = l.mean[i];
    s.m2 = l.m2[i];
    s.sumOfSquares = l.sumOfSquares[i];
    s.firstValue = l.firstValue[i];
  }
}

// ---------------------------------------------------------------------------
// Channel walk and group checks

CCNBlockOp* CChannelWalk::Next(bool restart) {
  if (restart) {
    m_group = nullptr;
    m_ordinal = 0;
  }
  CCNBlockOp* channel = m_mdf.GetNextChannel(restart);
  if (channel != nullptr && channel->GetChannelGroup() != m_group) {
    m_group = channel->GetChannelGroup();
    ++m_ordinal;
  }
  return channel;
}

GroupProblem CheckGroup(const CCNBlockOp& anyChannelOfGroup) {
  const CCGBlockOp* group = anyChannelOfGroup.GetChannelGroup();
  const CCNBlockOp* master = anyChannelOfGroup.GetTimeChannel();
  if (group == nullptr || master == nullptr) return GroupProblem::kNoMaster;
  // A master whose bits lie outside the record has no time to give: every
  // row would get the same one.
  if (!master->FitsInRecord()) return GroupProblem::kUnreadable;
  if (group->GetRecordCount() == 0) return GroupProblem::kNone;
  // A record larger than the whole file cannot be read; refusing it here
  // also keeps a corrupt record size from sizing the record buffer. Records
  // of no bytes hold no value, and since reading them never runs out of
  // data, a corrupt record count would be read without end.
  const CMdfStream* stream = group->GetStream();
  if (!group->CanReadRecords() || stream == nullptr || group->GetDataRecordSize() == 0 ||
      group->GetDataRecordSize() > stream->Size()) {
    return group->IsDataCompressed() ? GroupProblem::kCompressed : GroupProblem::kUnreadable;
  }
  return GroupProblem::kNone;
}

void ReportGroupLeftOut(int groupOrdinal, GroupProblem problem) {
  char line[128];
  const char* why = problem == GroupProblem::kNoMaster     ? "it has no master channel"
                    : problem == GroupProblem::kCompressed ? "its data is compressed"
                                                           : "its records cannot be read";
  std::snprintf(line, sizeof line, "Channel group %d left out: %s", groupOrdinal, why);
  DebugOutput(line);
}

void ReportGroupTruncated(int groupOrdinal, uint64_t recordsRead, uint64_t recordCount) {
  char line[160];
  std::snprintf(line, sizeof line, "Channel group %d: only %" PRIu64 " of %" PRIu64 " records could be read",
                groupOrdinal, recordsRead, recordCount);
  DebugOutput(line);
}

std::vector<std::string> ChannelsHoldingNoNumber(const CCGBlockOp& group, const std::set<std::string>* filter) {
  std::vector<std::string> names;
  for (const CCNBlockOp* c = group.GetFirstCN(); c != nullptr; c = c->GetNextCN()) {
    if (!c->IsTimeChannel() && !c->HoldsNumber() && Passes(*c, filter)) names.push_back(c->GetName());
  }
  return names;
}

void ReportChannelsLeftOut(int groupOrdinal, const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::string line = "Channel group " + std::to_string(groupOrdinal) + ": channels left out, their values are not numbers: ";
  for (size_t i = 0; i < names.size(); ++i) line += (i == 0 ? "" : ", ") + names[i];
  DebugOutput(line.c_str());
}

namespace {

// Longest formula text a line quotes; real formulas are far shorter, but a
// version 4 text block may hold anything.
constexpr size_t kFormulaQuoted = 200;

// The formula's text on one line: line ends and other control characters
// become spaces, and a text too long is cut (at a character's first byte)
// with "..." in place of the rest.
std::string FormulaOnOneLine(const std::string& text) {
  std::string line = text.substr(0, kFormulaQuoted + 1);
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  if (line.size() <= kFormulaQuoted) return line;
  size_t cut = kFormulaQuoted;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  return line + "...";
}

}  // namespace

void ReportFormulasNotEvaluated(int groupOrdinal, const std::vector<DbSignal>& signals) {
  for (size_t i = 0; i < signals.size(); ++i) {
    const CCNBlockOp& channel = *signals[i].channel;
    const CCCBlockOp* formula = channel.UnevaluatedFormula();
    if (formula == nullptr) continue;
    const bool master = i == 0;
    const bool nested = formula != channel.GetConversion();
    const std::string text = FormulaOnOneLine(formula->GetFormula());
    const std::string named = (master ? "master channel " : "channel ") + channel.GetName();
    std::string line = "Channel group " + std::to_string(groupOrdinal) + ": ";
    line += nested ? "the text table of " + named + " holds" : named + " has";
    line += " a formula";
    if (!text.empty()) line += " (\"" + text + "\")";
    line += " that is not evaluated; ";
    line += nested ? "the raw values that reach it are stored" : "its raw values are stored";
    if (master) line += " as the group's times";
    DebugOutput(line.c_str());
  }
}

// ---------------------------------------------------------------------------
// Channel keys and types

std::string GetUniqueChannelName(const CCNBlockOp& channel) {
  const std::string& comment = channel.GetComment();
  if (comment.find(signaldb::kCommentSeparator) != std::string::npos) {
    return channel.GetName() + signaldb::kCommentSeparator + comment;
  }
  return channel.GetName() + " |  | ";
}

int GetTrelDataType(const CCNBlockOp& channel) {
  if (channel.IsFloat()) return channel.GetBitCount() == 32 ? 3 : 4;
  return channel.IsSigned() ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The builder

std::wstring DefaultDatabasePath(const wchar_t* mdfPath) {
  std::wstring path = mdfPath != nullptr ? mdfPath : L"";
  // Only the file name has an extension: a dot in a folder name must not
  // send the database into the folder above. A name that starts with its
  // only dot (a hidden file) has none either.
  const size_t slash = path.rfind(L'/');
  const size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
  const size_t dot = path.rfind(L'.');
  if (dot != std::wstring::npos && dot > nameStart) path.erase(dot);
  return path + L".db";
}

bool ReadChannels(const wchar_t* signalFilter, std::set<std::string>& keys) {
  std::string text;
  if (!ReadFileToString(signalFilter, text)) return false;
  jsonxx::Object document;
  // A syntax error keeps the members read before it; they still count.
  (void)document.parse(text);
  if (!document.has<jsonxx::Array>("Channels")) return false;
  const jsonxx::Array& entries = document.get<jsonxx::Array>("Channels");
  std::set<std::string> found;
  for (unsigned i = 0; i < entries.size(); ++i) {
    if (!entries.has<jsonxx::Object>(i)) continue;
    const jsonxx::Object& entry = entries.get<jsonxx::Object>(i);
    if (!entry.has<jsonxx::String>("name")) continue;
    auto text_of = [&entry](const char* key) {
      return entry.has<jsonxx::String>(key) ? entry.get<jsonxx::String>(key) : std::string();
    };
    std::string message = text_of("message_name");
    const std::string network = text_of("network_name");
    // A default group name without a network stands for any message.
    if (network.empty() && message.compare(0, 5, "Group") == 0) message.clear();
    found.insert(entry.get<jsonxx::String>("name") + signaldb::kCommentSeparator + message +
                 signaldb::kCommentSeparator + network);
  }
  keys.insert(found.begin(), found.end());
  return true;
}

bool LoadDataInDatabase(CppSQLite3DB& db, CMDFFileOp& mdf, const std::set<std::string>* filter) {
  Run(db, Wide(signaldb::kPageSizePragma));
  Run(db, L"PRAGMA journal_mode=MEMORY");
  Run(db, L"PRAGMA synchronous=OFF");
  Run(db, Wide(signaldb::kBuildCachePragma));
  for (const char* create : signaldb::kCreateFixedTables) Run(db, Wide(create));
  Run(db, L"BEGIN TRANSACTION");

  CDbBuilder builder(db, filter, mdf.GetMeasurementStartTimestamp());
  CChannelWalk walk(mdf);
  CCNBlockOp* channel = walk.Next(true);
  // An open transaction is rolled back when the connection closes.
  if (channel == nullptr) return false;
  const CCGBlockOp* lastGroup = nullptr;
  for (; channel != nullptr; channel = walk.Next()) {
    if (channel->GetChannelGroup() == lastGroup || !Passes(*channel, filter)) continue;
    lastGroup = channel->GetChannelGroup();
    const GroupProblem problem = CheckGroup(*channel);
    if (problem != GroupProblem::kNone) {
      ReportGroupLeftOut(walk.GroupOrdinal(), problem);
      continue;
    }
    builder.CreateNewMessage(*channel, walk.GroupOrdinal());
    builder.LoadRecords(walk.GroupOrdinal());
  }
  Run(db, L"COMMIT TRANSACTION");

  Run(db, Wide(std::string("INSERT INTO Channels (ID, Name, CollectionMask) VALUES (0, '") +
               signaldb::kCollectionKeyName + "', 1)"));
  for (const DbMessage& message : builder.Messages()) builder.AddMessageInfo(message);

  Run(db, L"PRAGMA journal_mode=DELETE");
  Run(db, L"PRAGMA synchronous=FULL");
  Run(db, L"PRAGMA shrink_memory");
  return true;
}

void UpdateNetworkStatistics(CppSQLite3DB& db, double measurementStart) {
  // The network text is copied from its first Messages row inside SQLite, so
  // that the row holds exactly the bytes stored there.
  struct Network {
    int firstId;
    int total;
    double maxTime;
  };
  std::vector<Network> networks;
  {
    CppSQLite3Query rows = db.execQuery(
        L"SELECT MIN(ID), SUM(MessageCount), MAX(MaxTime) FROM Messages WHERE Network <> '' "
        L"GROUP BY Network ORDER BY MIN(ID)");
    for (; !rows.eof(); rows.nextRow()) {
      // The total is taken as a 32-bit integer.
      networks.push_back({rows.getIntField(0), rows.getIntField(1, 0), rows.getFloatField(2, 0.0)});
    }
  }
  for (const Network& n : networks) {
    const double span = n.maxTime - measurementStart;
    const double rate = span != 0.0 ? n.total / span : 0.0;
    CppSQLite3Statement insert = db.compileStatement(
        Format("INSERT INTO Network_Statistics SELECT Network, %d, %d, 0, 0, 0, ?, ?, ? FROM Messages WHERE ID = ?",
               n.total, n.total)
            .c_str());
    insert.bind(1, SixDecimals(measurementStart));
    insert.bind(2, SixDecimals(n.maxTime));
    insert.bind(3, SixDecimals(rate));
    insert.bind(4, static_cast<long long>(n.firstId));
    insert.execDML();
  }
}

CppSQLite3DB* OpenDbIfValid(const wchar_t* path, bool check, bool& invalid) {
  invalid = false;
  auto db = std::make_unique<CppSQLite3DB>();
  try {
    db->open(path);
  } catch (const CppSQLite3Exception& e) {
    // Written as narrow text: stdout carries narrow text everywhere else in
    // the library, and a stream takes only one orientation.
    std::fputs(DatabaseFailureLine(e.errorCode(), path).c_str(), stdout);
    std::fflush(stdout);
    return nullptr;
  }
  if (check) {
    bool valid = false;
    try {
      CppSQLite3Query count = db->execQuery(L"SELECT COUNT(*) FROM Network_Statistics");
      valid = !count.eof() && count.getIntField(0) != 0;
      if (valid) {
        CppSQLite3Query table = db->execQuery(L"SELECT * FROM sqlite_master where sql like('%CollectionMask%')");
        valid = !table.eof();
      }
    } catch (const CppSQLite3Exception&) {
      valid = false;
    }
    if (!valid) {
      db.reset();
      DeleteFile(path);
      invalid = true;
      return nullptr;
    }
  }
  return db.release();
}

bool OutputNamesInput(const wchar_t* outputPath, const wchar_t* mdfPath) {
  return OutputNamesInputFile(mbstring(outputPath), mbstring(mdfPath), "the MDF file");
}

namespace {

// SQLite keeps a database's journals beside it under its name and these
// endings. One left at the target by an earlier database would be played
// back into the new file that takes its name.
constexpr const char* kJournalEndings[] = {"-journal", "-wal", "-shm"};

void RemoveJournals(const std::string& database) {
  for (const char* ending : kJournalEndings) unlink((database + ending).c_str());
}

// Builds the database in the file at path; false (with a line saying why,
// where there is more to say than the output's name) when it fails.
bool BuildDatabase(CMDFFileOp& mdf, const std::string& path, const std::set<std::string>& keys) {
  bool invalid = false;
  std::unique_ptr<CppSQLite3DB> db(OpenDbIfValid(widestring(path.c_str()).c_str(), false, invalid));
  if (!db) {
    DebugOutput("");  // the open failure was printed without a line end
    return false;
  }
  // SQLite's message for a failed statement; called in the handler of what
  // the load threw.
  const auto failed = [] {
    try {
      throw;
    } catch (const CppSQLite3Exception& e) {
      DebugOutput(mbstring(e.errorMessage()).c_str());
    } catch (...) {
    }
    return false;
  };
  const bool loaded = AtCBoundary(failed, [&] {
    if (!LoadDataInDatabase(*db, mdf, keys.empty() ? nullptr : &keys)) {
      DebugOutput("MDF file has no channel!");
      return false;
    }
    UpdateNetworkStatistics(*db, mdf.GetMeasurementStartTimestamp());
    return true;
  });
  if (!loaded) return false;
  db.reset();
  // A journal still there means SQLite could not finish a transaction.
  struct stat st;
  return stat((path + kJournalEndings[0]).c_str(), &st) != 0;
}

}  // namespace

bool CreateDatabase(CMDFFileOp& mdf, const wchar_t* mdfPath, const wchar_t* dbPath, const wchar_t* signalFilter) {
  // An empty path would make SQLite open a private temporary database that
  // vanishes on close; it stands for "no path given".
  const std::wstring path = (dbPath != nullptr && dbPath[0] != L'\0') ? std::wstring(dbPath) : DefaultDatabasePath(mdfPath);
  if (OutputNamesInput(path.c_str(), mdfPath)) return false;
  const std::string target = mbstring(path.c_str());
  if (signalFilter != nullptr && IsSameFile(target.c_str(), mbstring(signalFilter).c_str())) {
    DebugOutput("Output file is the signal filter!");
    DebugOutput(target.c_str());
    return false;
  }
  const auto notWritten = [&target] {
    DebugOutput("Could not write database!");
    DebugOutput(target.c_str());
    return false;
  };

  std::set<std::string> keys;
  if (signalFilter != nullptr && !ReadChannels(signalFilter, keys)) return notWritten();

  // The database is built aside and takes the target's place only once it
  // is complete, so a failure leaves an earlier file as it was. That also
  // makes the fast, unsynchronised loading safe: a crash can only cost the
  // temporary file.
  COutputFile output(target);
  if (!output.Begin() || output.InPlace()) return notWritten();  // a device or folder holds no database
  if (!BuildDatabase(mdf, output.Path(), keys) || !output.Commit()) {
    RemoveJournals(output.Path());
    return notWritten();
  }
  RemoveJournals(output.Target());
  return true;
}
