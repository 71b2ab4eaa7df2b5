#pragma once
// What an export of a signal database reads, and how.
//
// The whole catalogue (Messages, Channels, ChannelStates) is loaded into an
// export context first, with one cursor per message over its data tables.
// The channels to export are those the collection mask selects (every
// channel where it selects none), in Sequence order. For each of them this
// unit also knows the SELECT and column that read it, the bytes it takes in
// a record and the channel description an MDF file gets, so that every
// shape and the resampling read and describe a signal alike. Nothing here
// writes to the database or to a file.
//
// The names outside namespace dbexport are the export's data model, which
// the entry points and tests use; those inside serve the export's own units
// (ExportSampler, DbExport) and hold no state between calls.
#include <sqlite3.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/CppSQLite3U.h"
#include "mdf/MDFFile.h"
#include "signaldb/Arbitration.h"
#include "signaldb/TableTimes.h"

// Progress hook: (percent, text or null) -> 0 to stop.
using ExportProgressFn = int (*)(int percent, const wchar_t* text);

// When a C host sets this, the export writes progress lines.
extern "C" TLB_EXPORT bool Exp_ShowProgress;

// The export context: the loaded messages, the header texts and the
// collection mask. Owns the CArbitration objects of its map.
class CTrelBin {
 public:
  CTrelBin() = default;
  ~CTrelBin();
  CTrelBin(const CTrelBin&) = delete;
  CTrelBin& operator=(const CTrelBin&) = delete;

  std::map<intptr_t, CArbitration*> messages;  // owned values, keyed by Messages.ID
  double endTime = -1.7976931348623157e308;
  double startTime = 1.7976931348623157e308;
  int32_t collectionMask = 0;
  std::string project, vehicle, author;  // UTF-8
  ExportProgressFn progress = nullptr;
  bool timeFirst = false;
  double forceRateGap = 0.0;  // seconds
};

// The cursor of one message over its data tables. The arbitration is
// borrowed from the context. Its time lookups take the database as the
// first of them found it, so nothing may change it between them:
// ExportDbData makes them all within its one read transaction.
class CArbDbInfo {
 public:
  CArbDbInfo(int32_t messageId, CppSQLite3DB* db, CArbitration* arb, int signalCount);

  void ResetTimestamps();
  [[nodiscard]] double GetNextTimestamp() const { return m_next; }
  // Time of the last row at or before t, the no-value marker when there is
  // none yet; keeps [nearest, next) between calls so that rising times mostly
  // answer without SQL.
  double GetNearestTimestamp(CppSQLite3DB& db, double t);
  // Loads up to kCacheSlots rows of every data table into the caches; the
  // first row's time, or the no-value marker for an empty message.
  double GetFirstRecord(CppSQLite3DB& db);
  [[nodiscard]] CArbitration* GetArb() const { return m_arb; }
  [[nodiscard]] uint64_t RowsRead() const { return m_rows; }

 private:
  uint64_t m_rows = 0;
  CArbitration* m_arb;  // borrowed
  double m_next;
  double m_nearest;
  std::unique_ptr<signaldb::CTableTimes> m_times;  // made by the first lookup
};

// One exported channel.
class CDbChannel {
 public:
  void SetArb(CArbitration* arb, int index, CArbDbInfo* cursor, bool first) {
    m_arb = arb;
    m_index = index;
    m_cursor = cursor;
    m_first = first;
  }
  void SetFirst(bool first) { m_first = first; }
  [[nodiscard]] CArbitration* GetArb() const { return m_arb; }
  [[nodiscard]] CArbDbInfo* GetCursor() const { return m_cursor; }
  [[nodiscard]] int GetChannelIndex(const CArbitration* arb) const { return arb == m_arb ? m_index : 0; }
  [[nodiscard]] int32_t GetDbId() const { return m_arb != nullptr ? m_arb->MessageId() : 0; }
  [[nodiscard]] bool IsFirstForMessage() const { return m_first; }
  [[nodiscard]] const CArbitration::SignalList& Signal() const { return m_arb->Signals()[m_index]; }
  void ResetTimestamps() {
    if (m_cursor != nullptr) m_cursor->ResetTimestamps();
  }
  // True when this has no arbitration, else false when other has none, else
  // by ascending Sequence.
  [[nodiscard]] bool CompareSequence(const CDbChannel& other) const;

 private:
  CArbitration* m_arb = nullptr;   // borrowed
  int m_index = 0;
  CArbDbInfo* m_cursor = nullptr;  // borrowed
  bool m_first = false;
};

bool SortChannels(const CDbChannel& a, const CDbChannel& b);
bool SortMessages(const CArbDbInfo* a, const CArbDbInfo* b);

// Reads Messages, Channels and the header states into the context; appends
// one new cursor per message to cursors (the caller deletes them). A
// message gets one entry per Channels row, at most SignalCount of them. True
// when at least one message was read. SQLite errors are thrown; a Messages
// ID that appears twice or does not fit 32 bits throws std::runtime_error.
bool LoadChannelsFromDatabase(CppSQLite3DB& db, CTrelBin& context, std::vector<CArbDbInfo*>& cursors);

// The SELECT texts that read the selected signals of a message, one per data
// table holding any, each "SELECT TIME_VAL, Signal..": the k-th listed signal
// is column k. sizes gets one size code per selected signal in index order.
// Returns the number of selected signals.
int GetSelectForArb(const CArbitration& arb, std::vector<int>& sizes, std::vector<std::wstring>& selects,
                    bool rawBytes, int32_t mask);

namespace dbexport {

// The no-value marker: a missing value, or no row.
constexpr double kNoValue = DBL_MAX;

// The SQL text of format and its arguments, in a buffer of the calling
// thread's that the next call on that thread overwrites.
const wchar_t* Sql(const wchar_t* format, ...);

// A progress line, when Exp_ShowProgress is set.
void ShowProgress(const char* text);

// Reports to the progress hook; false when it asks to stop.
class Progress {
 public:
  explicit Progress(ExportProgressFn fn) : m_fn(fn) {}
  bool Start(const wchar_t* text) { return m_fn == nullptr || m_fn(0, text) != 0; }
  bool Percent(uint64_t done, uint64_t total) {
    if (m_fn == nullptr || total == 0) return true;
    const int percent = static_cast<int>(done * 100 / total);
    if (percent == m_last) return true;
    m_last = percent;
    return m_fn(percent, nullptr) != 0;
  }
  void Done() {
    if (m_fn != nullptr) m_fn(100, nullptr);
  }

 private:
  ExportProgressFn m_fn;
  int m_last = 0;
};

// A fault in the data that stops the export (the file is then dropped).
class ExportFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ExportFailure(what).
[[noreturn]] void FailData(const char* what);

// The channels to export in Sequence order, the first of each message
// marked, and the cursors of the messages holding any, whose caches are
// reset. Where the collection mask selects none, every channel: the mask
// becomes -1, a Sequence of 0 becomes 1, and a channel not of physical
// values is read by whether it has states.
void SelectChannels(std::vector<CArbDbInfo*>& cursors, CTrelBin& context, std::vector<CDbChannel>& channels,
                    std::vector<CArbDbInfo*>& selected);

// ---- How a signal is written --------------------------------------------------

// Bits, data type, factor and offset of a signal as written.
struct WrittenForm {
  int bits;
  int dataType;
  double factor;
  double offset;
};

// Whether its values are written scaled (states keyed by scaled values).
bool WritesScaled(const CArbitration::SignalList& s);
WrittenForm FormOf(const CArbitration::SignalList& s);
// How its column is put into a record (see PutValue).
int SizeCodeOf(const CArbitration::SignalList& s);

// The message name, and " | " and its network where it has one.
std::string MessageComment(const CArbitration& arb);
// The description of a signal at startByte; its state texts when
// stateTexts.
MdfChannelInfo Describe(const CArbitration::SignalList& s, const std::string& comment, bool stateTexts,
                        uint32_t startByte);
// The master channel: 64-bit seconds at byte 0.
MdfChannelInfo TimeChannel(const std::string& comment);

// ---- How a signal is read ------------------------------------------------------

// How the statements on one data table reach its row number: by a name no
// column of the table shadows (signaldb::RowNumberName). Where columns
// shadow every such name the table is read NOT INDEXED, and a scan of a
// rowid table walks its rows in row-number order. The export reads within
// one read transaction (ReadSnapshot), so the schema a name was chosen on
// stays while its statements run.
struct RowNumber {
  std::wstring afterTable;  // follows the table's name
  std::wstring order;       // ends the statement
  std::wstring column;      // rises with the row number in the rows read
};

RowNumber RowNumberOf(CppSQLite3DB& db, const std::wstring& table);

// A data table's SELECT (ending in the table's name) with condition, rows
// in the order they were stored, also where an index on TIME_VAL would give
// them sorted.
std::wstring InRowOrder(CppSQLite3DB& db, const std::wstring& select, const wchar_t* condition);

// Where one selected signal comes from and goes to.
struct Column {
  const CArbitration::SignalList* signal;  // borrowed
  int entry;        // index in the message's signals
  int select;       // which SELECT of the message
  int column;       // column in that SELECT
  int code;         // size code
  bool scale;       // written as its scaled value
  uint32_t offset;  // byte in the record
};

// Writes the value of c's column of the current row of q at dst,
// little-endian, as its size code says. Inline and on the bare statement:
// it runs for every value of every row.
// REQUIRES: c.column < q.numFields(), q at a row.
inline void PutValue(uint8_t* dst, const Column& c, const CppSQLite3Query& q) {
  sqlite3_stmt* stmt = q.statement();
  // SQLite's own integer reading gives 0 for NULL and truncates a real
  // toward zero, saturating at the int64 limits.
  auto integer = [&] { return static_cast<int64_t>(sqlite3_column_int64(stmt, c.column)); };
  // Fixed sizes, so that each store is one move (little-endian host).
  switch (c.code) {
    case 8:
      *dst = static_cast<uint8_t>(integer());
      return;
    case 16: {
      const uint16_t v = static_cast<uint16_t>(integer());
      std::memcpy(dst, &v, sizeof v);
      return;
    }
    case 32: {
      const uint32_t v = static_cast<uint32_t>(integer());
      std::memcpy(dst, &v, sizeof v);
      return;
    }
    case 64: {
      // Unsigned values above INT64_MAX are stored as their digits, which
      // SQLite's integer reading would saturate.
      uint64_t v = static_cast<uint64_t>(integer());
      if (sqlite3_column_type(stmt, c.column) == SQLITE_TEXT) (void)ReadUInt64Cell(stmt, c.column, v);
      std::memcpy(dst, &v, sizeof v);
      return;
    }
    case -32: {
      const bool null = sqlite3_column_type(stmt, c.column) == SQLITE_NULL;
      const float v = null ? HUGE_VALF : static_cast<float>(sqlite3_column_double(stmt, c.column));
      std::memcpy(dst, &v, sizeof v);
      return;
    }
    default: {
      const bool null = sqlite3_column_type(stmt, c.column) == SQLITE_NULL;
      double v = null ? kNoValue : sqlite3_column_double(stmt, c.column);
      if (c.scale && !null) v = c.signal->GetScaledValue(v);
      std::memcpy(dst, &v, sizeof v);
      return;
    }
  }
}

// The SELECTs of a message and the place of each selected signal in them.
struct MessageRead {
  CArbitration* arb = nullptr;  // borrowed
  std::vector<std::wstring> selects;
  std::vector<Column> columns;  // in entry order
};

// The signals of arb that mask selects (offsets not placed yet).
MessageRead ReadOf(CArbitration& arb, int32_t mask);

// Rows of a message's selected tables, stepped together. False when the
// tables end at different rows.
class RowStream {
 public:
  // Throws ExportFailure when a SELECT lacks a column of read.
  RowStream(CppSQLite3DB& db, const MessageRead& read);
  [[nodiscard]] bool AtRow() const { return !m_queries.empty() && !m_queries[0].eof(); }
  [[nodiscard]] bool Aligned() const {
    for (const CppSQLite3Query& q : m_queries) {
      if (q.eof() != m_queries[0].eof()) return false;
    }
    return true;
  }
  void Next() {
    for (CppSQLite3Query& q : m_queries) q.nextRow();
  }
  [[nodiscard]] const CppSQLite3Query& Query(int i) const { return m_queries[static_cast<size_t>(i)]; }
  [[nodiscard]] bool TimeIsNull() const { return m_queries[0].fieldIsNull(0); }
  // NULL as 0.
  [[nodiscard]] double Time() const { return sqlite3_column_double(m_queries[0].statement(), 0); }

 private:
  std::vector<CppSQLite3Query> m_queries;
};

// ---- Each shape's channels -------------------------------------------------------

// The channels of each shape's groups as the writer gets them (and as the
// plan lays them out beforehand): add(MdfChannelInfo&) takes the master,
// then each signal after the one before it in the record.

// One message's group; places each column.
template <typename Add>
void DescribeMessage(MessageRead& read, bool stateTexts, Add add) {
  const std::string comment = MessageComment(*read.arb);
  MdfChannelInfo master = TimeChannel(comment);
  add(master);
  uint32_t offset = 8;
  for (Column& c : read.columns) {
    c.offset = offset;
    MdfChannelInfo info = Describe(*c.signal, comment, stateTexts, offset);
    add(info);
    offset += static_cast<uint32_t>(FormOf(*c.signal).bits / 8);
  }
}

// One channel's group.
template <typename Add>
void DescribeChannel(const CDbChannel& ch, bool stateTexts, Add add) {
  const std::string comment = MessageComment(*ch.GetArb());
  MdfChannelInfo master = TimeChannel(comment);
  add(master);
  MdfChannelInfo info = Describe(ch.Signal(), comment, stateTexts, 8);
  add(info);
}

// The resampled group of every channel, state texts always written;
// addChannel(info, channel) takes the channels after the master.
template <typename Add, typename AddChannel>
void DescribeResampled(const std::vector<CDbChannel>& channels, Add add, AddChannel addChannel) {
  MdfChannelInfo master = TimeChannel("");
  add(master);
  uint32_t offset = 8;
  for (const CDbChannel& ch : channels) {
    const CArbitration::SignalList& s = ch.Signal();
    MdfChannelInfo info = Describe(s, MessageComment(*ch.GetArb()), true, offset);
    addChannel(info, ch);
    offset += static_cast<uint32_t>(FormOf(s).bits / 8);
  }
}

}  // namespace dbexport
