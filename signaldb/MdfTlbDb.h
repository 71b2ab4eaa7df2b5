#pragma once
// MDF file -> signal database, and an MDF file's channel list and channel
// statistics as JSON.
//
// The builder walks the channels of an opened MDF file group by group. Each
// channel group that contributes a channel becomes a message: its data tables
// and state rows are created when the walk meets it, its records are streamed
// straight into the data tables (one prepared INSERT per table, bound per
// column, executed and reset), and the per-signal statistics are updated in
// place as the records go by. The Messages, Channels and Network_Statistics
// rows are written last. The database layout itself lives in
// signaldb/SignalDbSchema.h.
//
// Choices where a file gives the builder and the statistics less than they
// need, each reported with one diagnostic line naming the channel group (its
// 1-based position among the file's channel groups that have channels):
//   - channels whose values are not numbers (strings, byte arrays and the
//     other non-numeric types, or wider than 64 bits) are left out of the
//     database, the statistics and the channel list alike, with one line
//     per group naming them; the channels stored are numbered without gaps;
//   - a group without a master channel, with a master outside its record,
//     or whose records the reader cannot read at all, is left out and the
//     rest of the file is converted;
//   - a group whose records end early keeps the records that were read, and
//     its record count and statistics describe exactly those.
//
// Nothing here is re-entrant with respect to one CMDFFileOp: the channel walk
// position belongs to the file object.

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CCNBlockOp;
class CCGBlockOp;
class CMDFFileOp;
class CppSQLite3DB;

// One signal column of a message, or (as element 0 of a message) its master
// channel, with the statistics gathered over the group's records.
class DbSignal {
 public:
  // scalingType values and the SignalType text each one is stored as.
  enum ScalingType : uint32_t {
    kCustomScaling = 0,  // "Double": physical value stored
    kRawValue = 1,       // "RawValue": raw value stored, slope and offset kept
    kStateEncoded = 2,   // "State Encoded": state code stored, its text in ChannelStates
  };

  // REQUIRES: channel is not null and outlives this signal.
  explicit DbSignal(CCNBlockOp* channel);

  [[nodiscard]] double ScaleValue(double value) const { return slope * value + offset; }
  [[nodiscard]] bool HasCustomScaling() const { return scalingType == kCustomScaling; }
  // The conversion's value-to-text map into states; false when the channel
  // has no conversion.
  bool GetStates(std::map<double, std::string>& states) const;
  // Population standard deviation over count values (0 when all values are
  // equal or there are none).
  [[nodiscard]] double GetStdDev(double count) const;
  // Folds the value of record index into the statistics; returns value.
  // Inline: it runs once per value of every record.
  double ProcessValue(int64_t index, double time, double value, bool accumulate) {
    if (index == 0) {
      minValue = maxValue = sum = mean = firstValue = value;
      sumOfSquares = value * value;
      timeAtMin = timeAtMax = time;
      return value;
    }
    // Strict comparisons: of equal extremes the first keeps its time.
    if (value > maxValue) {
      maxValue = value;
      timeAtMax = time;
    }
    if (value < minValue) {
      minValue = value;
      timeAtMin = time;
    }
    if (accumulate) {
      sumOfSquares += value * value;
      sum += value;
      // Welford's running mean and squared deviation, for GetStdDev when
      // the sums cancel out.
      const double d = value - mean;
      mean += d / static_cast<double>(index + 1);
      m2 += d * (value - mean);
    }
    return value;
  }

  // Whether the column is DOUBLE (a floating-point channel, or a signal that
  // stores physical values); otherwise INTEGER.
  [[nodiscard]] bool StoresDouble() const { return storesDouble; }
  // Whether the column holds the state codes of a value-to-text conversion:
  // what the conversion makes of the raw value (the raw key of a
  // value-to-text entry, the index of a range, the default code), so that
  // the ChannelStates row of the stored value holds the record's text.
  [[nodiscard]] bool StoresStateCode() const { return scalingType == kStateEncoded; }
  // Whether the column holds the raw integers of an unsigned 64-bit channel,
  // which SQLite cannot hold as INTEGERs above INT64_MAX (see UInt64Text in
  // foundation/CppSQLite3U.h). ReadInteger then gives the value's bits.
  [[nodiscard]] bool StoresUnsigned64() const { return storesUnsigned64; }
  // The number a raw integer of ReadInteger stands for.
  [[nodiscard]] double IntegerValue(int64_t raw) const {
    return storesUnsigned64 ? static_cast<double>(static_cast<uint64_t>(raw)) : static_cast<double>(raw);
  }
  // The value as stored, read from record index of the channel's group: the
  // conversion's result for custom scaling and state codes, else the raw
  // floating-point value of a floating-point channel (ReadDouble), else the
  // raw integer (ReadInteger). A virtual channel's raw value is the index.
  // REQUIRES: record holds a whole record of the channel's group.
  [[nodiscard]] double ReadDouble(const char* record, uint64_t index) const {
    const char* p = record + valueOffset;
    switch (decode) {
      case Decode::kF32: {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
      }
      case Decode::kF64: {
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
      }
      case Decode::kIndex:
        return ReadDoubleOfIndex(index);
      default:
        return ReadDoubleFromChannel(p);
    }
  }
  [[nodiscard]] int64_t ReadInteger(const char* record, uint64_t index) const {
    const char* p = record + valueOffset;
    switch (decode) {
      case Decode::kU8: return Load<uint8_t>(p);
      case Decode::kI8: return Load<int8_t>(p);
      case Decode::kU16: return Load<uint16_t>(p);
      case Decode::kI16: return Load<int16_t>(p);
      case Decode::kU32: return Load<uint32_t>(p);
      case Decode::kI32: return Load<int32_t>(p);
      case Decode::kI64: return Load<int64_t>(p);
      case Decode::kU64: return Load<uint64_t>(p);
      case Decode::kIndex: return static_cast<int64_t>(index);
      default: return ReadIntegerFromChannel(p);
    }
  }
  [[nodiscard]] double ReadValue(const char* record, uint64_t index) const {
    return storesDouble || StoresStateCode() ? ReadDouble(record, index) : IntegerValue(ReadInteger(record, index));
  }
  // "RawValue", "State Encoded" or "Double".
  [[nodiscard]] const char* SignalTypeText() const;

  std::wstring name;
  std::wstring unit;
  double slope = 1.0;
  double offset = 0.0;
  double minValue;
  double maxValue;
  double timeAtMin;
  double timeAtMax;
  double sum = 0.0;
  double mean = 0.0;
  double m2 = 0.0;
  double sumOfSquares = 0.0;
  double firstValue = 0.0;
  uint32_t scalingType = kRawValue;
  uint32_t bitCount = 0;
  uint32_t byteOffset = 0;
  uint32_t id = 0;
  CCNBlockOp* channel;  // borrowed: the CMDFFileOp owns it
  // A state code stored was no integer (a nested conversion's physical
  // value, a fractional key): the column is described as holding doubles.
  bool fractionalCodes = false;

 private:
  friend class CValueGather;

  // How the record loop takes the value out of a record. The common layouts
  // (whole little-endian bytes of 8 to 64 bits, no conversion to apply) are
  // read in place and give exactly what the channel's own extraction gives;
  // a virtual channel's value is the record index (kIndex); everything else
  // goes through the channel (kChannel).
  enum class Decode : uint8_t { kChannel, kU8, kI8, kU16, kI16, kU32, kI32, kI64, kU64, kF32, kF64, kIndex };

  template <typename T>
  static int64_t Load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<int64_t>(v);
  }
  [[nodiscard]] double ReadDoubleFromChannel(const char* p) const;
  [[nodiscard]] double ReadDoubleOfIndex(uint64_t index) const;
  [[nodiscard]] int64_t ReadIntegerFromChannel(const char* p) const;
  [[nodiscard]] Decode ChooseDecode() const;

  // Set once at construction so that the record loop asks nothing twice.
  bool storesDouble = false;
  bool storesUnsigned64 = false;
  Decode decode = Decode::kChannel;
  uint32_t valueOffset = 0;  // byte of the value in a record; 0 when it does not fit
};

// Takes the values of several signals out of records, each exactly as its
// DbSignal::ReadValue would. The signals are sorted by value layout once,
// and a block of records is read one signal at a time, so that each value
// costs a load, a conversion and a store, with no decision on its layout.
class CValueGather {
 public:
  // REQUIRES: every signal outlives the gather.
  explicit CValueGather(const std::vector<DbSignal*>& signals);
  // For record i < count at records + i * recordSize, whose index in its
  // group is firstIndex + i:
  // values[i * stride + k] = signals[k]->ReadValue(record i, firstIndex + i).
  // REQUIRES: each record is a whole record of the signals' group; values
  // has room for count rows of stride.
  void Read(const char* records, size_t recordSize, uint64_t firstIndex, size_t count, double* values,
            size_t stride) const;

 private:
  using Decode = DbSignal::Decode;
  struct Slot {
    uint32_t offset;  // of the value in a record
    uint32_t lane;    // index into values
  };
  // Every value of type T widened straight to double: the double that
  // ReadValue gives, which takes an integer through its number (no change
  // for the narrower types) and a float or double as it is.
  template <typename T>
  static void ReadAll(const std::vector<Slot>& slots, const char* records, size_t recordSize, size_t count,
                      double* values, size_t stride) {
    for (const Slot& s : slots) {
      const char* p = records + s.offset;
      double* out = values + s.lane;
#pragma GCC unroll 4
      for (size_t i = 0; i < count; ++i, p += recordSize, out += stride) {
        T v;
        std::memcpy(&v, p, sizeof v);
        *out = static_cast<double>(v);
      }
    }
  }

  std::vector<Slot> m_u8, m_i8, m_u16, m_i16, m_u32, m_i32, m_i64, m_u64, m_f32, m_f64;
  std::vector<std::pair<const DbSignal*, uint32_t>> m_channel;  // borrowed signals, read through the channel
};

// The running statistics of several signals, updated together over blocks
// of records, each value accumulated (ProcessValue with accumulate set).
//
// Every signal gets exactly the operations of DbSignal::ProcessValue, in the
// same order, so the results are identical bit for bit; what changes is that
// the signals of a record share vector instructions. That matters most for
// the running mean: one division per value, which the processor can start
// only every few cycles, whereas one vector division serves four signals.
//
// The statistics live in the batch between construction (which copies them
// out of the signals) and WriteBack (which copies them into the signals);
// the signals themselves are not touched in between.
class CStatisticsBatch {
 public:
  // Which instructions Process uses: the best the processor offers, or the
  // ones every x86-64 (or other) processor has. Both give the same results.
  enum class Kernel { kBest, kPortable };

  // capacity: the most records one Process takes (at least 1).
  // REQUIRES: every signal outlives the batch.
  explicit CStatisticsBatch(std::vector<DbSignal*> signals, size_t capacity = 1, Kernel kernel = Kernel::kBest);

  [[nodiscard]] size_t Capacity() const { return m_capacity; }
  // Where the caller puts the values of the i-th record of the next Process:
  // the value of signal k at [k]; the records lie Stride() doubles apart.
  // REQUIRES: i < Capacity().
  [[nodiscard]] double* Values(size_t i) { return m_values.data() + i * m_stride; }
  [[nodiscard]] size_t Stride() const { return m_stride; }
  // Folds the values of count records, Values(0) .. Values(count - 1), into
  // the statistics: record i has the index firstIndex + i and the time
  // times[i].
  // REQUIRES: count <= Capacity(); records come in index order from 0.
  void Process(int64_t firstIndex, size_t count, const double* times);
  // Copies the statistics into the signals.
  void WriteBack() const;

  // Four signals' statistics side by side, as the vector code reads them.
  static constexpr size_t kWidth = 4;
  struct alignas(32) Lanes {
    double minValue[kWidth];
    double maxValue[kWidth];
    double timeAtMin[kWidth];
    double timeAtMax[kWidth];
    double sum[kWidth];
    double mean[kWidth];
    double m2[kWidth];
    double sumOfSquares[kWidth];
    double firstValue[kWidth];
  };
  // ProcessValue for records of index > 0 over every Lanes: count records,
  // record i's values from values + i * stride, its index firstIndex + i.
  using ProcessFn = void (*)(Lanes* lanes, size_t lanesCount, const double* values, size_t stride, size_t count,
                             int64_t firstIndex, const double* times);

 private:
  void First(const double* values, double time);

  std::vector<DbSignal*> m_signals;  // borrowed
  std::vector<Lanes> m_lanes;
  size_t m_capacity;
  size_t m_stride;  // doubles per record in m_values: Size() padded to whole Lanes
  std::vector<double> m_values;
  ProcessFn m_process;
};

// One message under construction.
class DbMessage {
 public:
  DbMessage() = default;

  std::wstring name;
  std::wstring network;
  int32_t id = 0;
  uint64_t recordCount = 0;  // records stored (the rows of each data table)
  std::vector<DbSignal> signals;  // [0] the master, then the data signals in column order
};

// The builder's entry point: converts the opened MDF file into a signal
// database at dbPath (null or empty: DefaultDatabasePath(mdfPath)), replacing
// a file already there once the new database is complete. signalFilter (a
// JSON file path or the JSON text itself, null for none) limits the
// conversion to the channels it lists; an empty "Channels" array converts
// everything. True when the database was built. On any failure, including a
// database path that names the MDF file or the filter file, the file at the
// path stays as it was and the last two lines printed are "Could not write
// database!" and the path (or "Output file is the MDF file!", or "Output
// file is the signal filter!", and the path).
[[nodiscard]] bool CreateDatabase(CMDFFileOp& mdf, const wchar_t* mdfPath, const wchar_t* dbPath,
                                  const wchar_t* signalFilter);

// The MDF path with the extension of its file name (from the name's last
// '.', unless that is its first character) replaced by ".db"; ".db"
// appended when the name has none.
[[nodiscard]] std::wstring DefaultDatabasePath(const wchar_t* mdfPath);

// True, after printing "Output file is the MDF file!" and the output path,
// when outputPath names the MDF file itself (by any spelling or link), which
// an output must never replace.
[[nodiscard]] bool OutputNamesInput(const wchar_t* outputPath, const wchar_t* mdfPath);

// Reads a signal filter into keys (channel keys, see GetUniqueChannelName).
// False, with keys untouched, when the filter is neither a file nor JSON text
// or holds no "Channels" array.
[[nodiscard]] bool ReadChannels(const wchar_t* signalFilter, std::set<std::string>& keys);

// Creates the tables and loads every message. filter null: every channel.
// False when the MDF file has no channel at all. SQLite errors are thrown.
[[nodiscard]] bool LoadDataInDatabase(CppSQLite3DB& db, CMDFFileOp& mdf,
                                      const std::set<std::string>* filter);

// Writes one Network_Statistics row per non-empty network of Messages.
// SQLite errors are thrown.
void UpdateNetworkStatistics(CppSQLite3DB& db, double measurementStart);

// "name | message | network" when the channel's comment holds " | ", else
// "name |  | ".
[[nodiscard]] std::string GetUniqueChannelName(const CCNBlockOp& channel);

// Channels.DataType: 3 for a 32-bit float channel, 4 for other float widths,
// 1 for a signed integer channel, else 0.
[[nodiscard]] int GetTrelDataType(const CCNBlockOp& channel);

// Opens (creating when missing) the database at path with the wrapper's busy
// time-out. With check set, a database without Network_Statistics rows or
// without the CollectionMask column is closed and deleted, invalid is set and
// the result is null. When the open fails, "<code name> error from: <path>"
// is written to standard output (without a line end) and the result is null.
// The caller deletes the connection.
[[nodiscard]] CppSQLite3DB* OpenDbIfValid(const wchar_t* path, bool check, bool& invalid);

// Writes the channel list (mode 0) or the channel statistics (any other mode)
// of the opened MDF file as JSON to outputPath. False when the output cannot
// be opened or written.
[[nodiscard]] bool DumpSignals(CMDFFileOp& mdf, const wchar_t* outputPath, int mode);

// Splits a channel comment at its first " | ": comment becomes the message
// part and network the rest; without the separator both become empty.
void ParseComment(std::string& comment, std::string& network);

// ---- shared by the builder and the statistics --------------------------------

// The channel walk of a CMDFFileOp that also counts channel groups: the
// ordinal of a channel's group is its 1-based position among the file's
// channel groups that have channels, in walk order.
class CChannelWalk {
 public:
  explicit CChannelWalk(CMDFFileOp& mdf) : m_mdf(mdf) {}
  // The first channel of the file (restart) or the next one; null at the end.
  CCNBlockOp* Next(bool restart = false);
  [[nodiscard]] int GroupOrdinal() const { return m_ordinal; }

 private:
  CMDFFileOp& m_mdf;  // borrowed
  const CCGBlockOp* m_group = nullptr;  // borrowed: group of the channel returned last
  int m_ordinal = 0;
};

// Why a channel group's records cannot be taken as they stand.
enum class GroupProblem { kNone, kNoMaster, kUnreadable, kCompressed };

// kNoMaster when the group has no master channel; kUnreadable when its
// master lies outside the record, or it has records that the reader cannot
// read at all (unsupported data, records of no bytes, or a record larger
// than the whole file); kCompressed when those records are unreadable
// because its data is compressed; else kNone.
[[nodiscard]] GroupProblem CheckGroup(const CCNBlockOp& anyChannelOfGroup);

// The diagnostic lines of the choices above.
void ReportGroupLeftOut(int groupOrdinal, GroupProblem problem);
void ReportGroupTruncated(int groupOrdinal, uint64_t recordsRead, uint64_t recordCount);

// The names of the group's data channels, in chain order, whose values are
// not numbers (CCNBlockOp::HoldsNumber) and that pass the filter (null: every
// channel). The database, the statistics and the channel list leave them out.
[[nodiscard]] std::vector<std::string> ChannelsHoldingNoNumber(const CCGBlockOp& group,
                                                               const std::set<std::string>* filter);
// "Channel group <ordinal>: channels left out, their values are not numbers:
// <names, comma separated>"; nothing when names is empty.
void ReportChannelsLeftOut(int groupOrdinal, const std::vector<std::string>& names);

// Text formulas are not evaluated: a channel whose raw values reach one
// (CCNBlockOp::UnevaluatedFormula) keeps those values raw. One line for each
// such signal of a group whose values are used, signals[0] being the
// group's master:
//   "Channel group <ordinal>: channel <name> has a formula ("<text>") that
//   is not evaluated; its raw values are stored"
// for a master "master channel <name>" and "... stored as the group's
// times"; for a formula nested in a text table "the text table of channel
// <name> holds a formula (...) that is not evaluated; the raw values that
// reach it are stored". Without a readable text the parenthesis is left out.
void ReportFormulasNotEvaluated(int groupOrdinal, const std::vector<DbSignal>& signals);
