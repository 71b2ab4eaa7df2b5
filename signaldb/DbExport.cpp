#include "signaldb/DbExport.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <stdexcept>

#include <unistd.h>

#include "foundation/CppSQLite3U.h"
#include "foundation/GlobalFunctions.h"
#include "foundation/LibUtils.h"
#include "mdf/MDFFile.h"
#include "mdf/MDFFile_V4.h"

bool Exp_ShowProgress = false;

namespace {

const double g_dblMax = DBL_MAX;

// Every SQL text of the export is formatted here. One per thread: exports of
// different databases may run at once, and each SQL text is used before the
// next one is formatted on the same thread.
thread_local wchar_t szBuf[1024];

// Seconds from 1601-01-01 (file times) to 2007-01-01 (database times).
constexpr double kFileTimeOffset = 12812083200.0;
// The same to 1970-01-01 and to 10000-01-01.
constexpr double kUnixEpochFileSeconds = 11644473600.0;
constexpr double kYear10000FileSeconds = 265046774400.0;

// What the version 3 file format can describe.
constexpr uint64_t kMdf3MaxRecordBytes = 65535;
constexpr uint64_t kMdf3MaxChannels = 65535;  // master included
constexpr uint64_t kMdf3MaxGroups = 65535;
constexpr uint64_t kMaxRecords = UINT32_MAX;

// A fault in the data that stops the export (the file is then dropped).
class ExportFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};


const wchar_t* Sql(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::vswprintf(szBuf, sizeof szBuf / sizeof szBuf[0], format, args);
  va_end(args);
  return szBuf;
}

// The first column of a one-row query as an integer, 0 without a row.
long long QueryInt64(CppSQLite3DB& db, const wchar_t* sql) {
  CppSQLite3Query q = db.execQuery(sql);
  return q.eof() ? 0 : q.getInt64Field(0);
}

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

RowNumber RowNumberOf(CppSQLite3DB& db, const std::wstring& table) {
  const std::string name = signaldb::RowNumberName(db.handle(), Utf8FromWide(table));
  if (name.empty()) return {L" NOT INDEXED", L"", L"row_number() OVER ()"};
  const std::wstring wide = WideFromUtf8(name);
  return {L"", L" ORDER BY " + wide, wide};
}

// A data table's SELECT (ending in the table's name) with condition, rows
// in the order they were stored, also where an index on TIME_VAL would give
// them sorted.
std::wstring InRowOrder(CppSQLite3DB& db, const std::wstring& select, const wchar_t* condition) {
  const RowNumber row = RowNumberOf(db, select.substr(select.rfind(L" FROM ") + 6));
  return select + row.afterTable + condition + row.order;
}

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

// ---- Values ------------------------------------------------------------------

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
      double v = null ? g_dblMax : sqlite3_column_double(stmt, c.column);
      if (c.scale && !null) v = c.signal->GetScaledValue(v);
      std::memcpy(dst, &v, sizeof v);
      return;
    }
  }
}

// Bits, data type, factor and offset of a signal as written.
struct WrittenForm {
  int bits;
  int dataType;
  double factor;
  double offset;
};

bool WritesScaled(const CArbitration::SignalList& s) {
  return !s.IsPhysical() && (s.IsStateEncodedHybrid() || s.IsMultiplexed());
}

WrittenForm FormOf(const CArbitration::SignalList& s) {
  // Physical values and scaled states are written as plain doubles.
  if (s.IsPhysical() || WritesScaled(s)) return {64, 4, 1.0, 0.0};
  if (s.GetIntSize() != 0) return {s.GetIntSize(), s.DataType, s.Slope, s.Offset};
  if (s.DataType == 3) return {32, 3, s.Slope, s.Offset};
  return {64, 4, s.Slope, s.Offset};
}

int SizeCodeOf(const CArbitration::SignalList& s) {
  if (s.IsPhysical() || WritesScaled(s) || s.DataType == 4) return -64;
  if (s.DataType == 3) return -32;
  return s.GetIntSize();
}

std::string MessageComment(const CArbitration& arb) {
  std::string comment = Utf8FromWide(arb.Signals()[0].Name);
  if (!arb.Network.empty()) comment += " | " + Utf8FromWide(arb.Network);
  return comment;
}

MdfChannelInfo Describe(const CArbitration::SignalList& s, const std::string& comment, bool stateTexts,
                        uint32_t startByte) {
  MdfChannelInfo info;
  info.name = Utf8FromWide(s.Name);
  info.unit = Utf8FromWide(s.Units);
  info.comment = comment;
  if (stateTexts && s.HasText()) {
    const bool scaled = WritesScaled(s);
    for (const auto& [value, text] : s.states) info.valueTexts[scaled ? s.GetScaledValue(value) : value] = Utf8FromWide(text);
  }
  info.decimals = static_cast<uint8_t>(s.Decimals & 0xFF);
  info.minimum = s.GetMinValue();
  info.maximum = s.GetMaxValue();
  info.channelType = 0;
  info.startByte = startByte;
  const WrittenForm form = FormOf(s);
  info.bitCount = static_cast<uint16_t>(form.bits);
  info.dataType = static_cast<uint16_t>(form.dataType);
  info.factor = form.factor;
  info.offset = form.offset;
  return info;
}

MdfChannelInfo TimeChannel(const std::string& comment) {
  MdfChannelInfo info;
  info.SetTimeField(64);
  info.comment = comment;
  return info;
}

// The SELECTs of a message and the place of each selected signal in them.
struct MessageRead {
  CArbitration* arb = nullptr;  // borrowed
  std::vector<std::wstring> selects;
  std::vector<Column> columns;  // in entry order
};

int BuildSelects(const CArbitration& arb, int32_t mask, std::vector<int>& sizes, std::vector<std::wstring>& selects,
                 std::vector<Column>* columns) {
  sizes.clear();
  selects.clear();
  const auto& signals = arb.Signals();
  int count = 0;
  int table = 0;
  int column = 0;
  for (size_t i = 1; i < signals.size(); ++i) {
    const CArbitration::SignalList& s = signals[i];
    if (!s.IsInCollection(mask)) continue;
    ++count;
    const int code = SizeCodeOf(s);
    sizes.push_back(code);
    const int t = 1 + static_cast<int>((i - 1) / 500);
    if (t != table) {
      if (table != 0) selects.back() += table == 1 ? std::wstring(Sql(L" FROM MessageData%04d", arb.MessageId()))
                                                   : Sql(L" FROM MessageData%04d_%04d", arb.MessageId(), table);
      selects.emplace_back(L"SELECT TIME_VAL");
      table = t;
      column = 0;
    }
    selects.back() += Sql(L", Signal%d", static_cast<int>(i));
    ++column;
    if (columns != nullptr) {
      columns->push_back(
          {&s, static_cast<int>(i), static_cast<int>(selects.size()) - 1, column, code, WritesScaled(s), 0});
    }
  }
  if (table != 0) {
    selects.back() += table == 1 ? std::wstring(Sql(L" FROM MessageData%04d", arb.MessageId()))
                                 : Sql(L" FROM MessageData%04d_%04d", arb.MessageId(), table);
  }
  return count;
}

MessageRead ReadOf(CArbitration& arb, int32_t mask) {
  MessageRead read;
  read.arb = &arb;
  std::vector<int> sizes;
  BuildSelects(arb, mask, sizes, read.selects, &read.columns);
  return read;
}

// ---- Output ------------------------------------------------------------------

struct GroupPlan {
  uint64_t recordBytes;
  uint64_t records;
  uint64_t channels;  // master included
  std::string name;   // UTF-8; empty: none

  // The name as the writer takes it, a C string, and so as the layout must
  // count it: a NUL byte within ends it.
  [[nodiscard]] const char* WrittenName() const { return name.c_str(); }
};

// REQUIRES: the plan holds for the writer's version.
void PrepareGroup(MDFFile& writer, const GroupPlan& g) {
  writer.PrepareDataGroup(static_cast<uint32_t>(g.recordBytes), g.records, static_cast<uint32_t>(g.channels),
                          g.WrittenName());
}

// The first limit of the version 3 format that the groups exceed, or null.
const char* Mdf3LimitExceeded(const std::vector<GroupPlan>& groups) {
  if (groups.size() > kMdf3MaxGroups) return "more than 65535 data groups";
  for (const GroupPlan& g : groups) {
    if (g.recordBytes > kMdf3MaxRecordBytes) return "a record of more than 65535 bytes";
    if (g.channels > kMdf3MaxChannels) return "more than 65534 signals in one data group";
  }
  return nullptr;
}

// A limit of both versions: the export counts a group's records in 32 bits.
const char* RecordCountExceeded(const std::vector<GroupPlan>& groups) {
  for (const GroupPlan& g : groups) {
    if (g.records > kMaxRecords) return "more than 4294967295 records in one data group";
  }
  return nullptr;
}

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

// Everything one shape needs.
struct Run {
  CppSQLite3DB& db;
  MDFFile& writer;
  FILE* file;
  CTrelBin& context;
  bool stateTexts;
  double timeBase;  // what master values are relative to: the header's start
  std::vector<CDbChannel>& channels;
  std::vector<CArbDbInfo*>& cursors;
  Progress& progress;
};

[[noreturn]] void FailData(const char* what) { throw ExportFailure(what); }

// Rows of a message's selected tables, stepped together. False when the
// tables end at different rows.
class RowStream {
 public:
  RowStream(CppSQLite3DB& db, const MessageRead& read) {
    m_queries.reserve(read.selects.size());
    // In row order, whatever index SQLite could read the columns from.
    for (const std::wstring& sql : read.selects) m_queries.push_back(db.execQuery(InRowOrder(db, sql, L"").c_str()));
    for (const Column& c : read.columns) {
      if (c.column >= m_queries[static_cast<size_t>(c.select)].numFields()) FailData("a SELECT lacks a column");
    }
  }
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

void WriteRecordsOf(Run& run, RowStream& rows, const std::vector<Column>& columns, uint64_t records,
                    std::vector<uint8_t>& record) {
  uint64_t written = 0;
  while (rows.AtRow()) {
    if (!rows.Aligned()) FailData("the data tables of a message hold different numbers of rows");
    if (written == records) FailData("a data table holds more rows than it counts");
    const double time = rows.Time() - run.timeBase;
    std::memcpy(record.data(), &time, sizeof time);
    for (const Column& c : columns) PutValue(record.data() + c.offset, c, rows.Query(c.select));
    run.writer.WriteRecord(record.data(), static_cast<int>(record.size()), run.file);
    ++written;
    rows.Next();
  }
  if (written != records) FailData("a data table holds fewer rows than it counts");
}

// One data group per message.
bool WriteGroupedMdf(Run& run, std::vector<MessageRead>& reads, const std::vector<GroupPlan>& plan,
                     uint64_t selectedCount) {
  uint64_t described = 0;
  std::vector<uint8_t> record;
  for (size_t m = 0; m < reads.size(); ++m) {
    MessageRead& read = reads[m];
    if (!run.progress.Percent(described, selectedCount)) return false;
    const GroupPlan& g = plan[m];
    PrepareGroup(run.writer, g);
    DescribeMessage(read, run.stateTexts, [&run](MdfChannelInfo& info) { run.writer.AddChannelToPreparedGroup(info); });
    described += read.columns.size();
    run.writer.FlushPreparedGroup(run.file, m + 1 == reads.size());
    record.assign(static_cast<size_t>(g.recordBytes), 0);
    RowStream rows(run.db, read);
    WriteRecordsOf(run, rows, read.columns, g.records, record);
    run.writer.FinishWritingData(run.file);
  }
  return true;
}

// One data group per channel.
bool WriteMdf(Run& run, const std::vector<GroupPlan>& plan) {
  std::vector<uint8_t> record;
  for (size_t i = 0; i < run.channels.size(); ++i) {
    if (!run.progress.Percent(i, run.channels.size())) return false;
    const CDbChannel& ch = run.channels[i];
    const CArbitration& arb = *ch.GetArb();
    const int entry = ch.GetChannelIndex(&arb);
    const CArbitration::SignalList& s = ch.Signal();
    const GroupPlan& g = plan[i];
    PrepareGroup(run.writer, g);
    DescribeChannel(ch, run.stateTexts, [&run](MdfChannelInfo& info) { run.writer.AddChannelToPreparedGroup(info); });
    run.writer.FlushPreparedGroup(run.file, i + 1 == run.channels.size());
    MessageRead read;
    read.arb = ch.GetArb();
    const int table = 1 + (entry - 1) / 500;
    read.selects.emplace_back(table == 1 ? Sql(L"SELECT TIME_VAL, Signal%d FROM MessageData%04d", entry, arb.MessageId())
                                         : Sql(L"SELECT TIME_VAL, Signal%d FROM MessageData%04d_%04d", entry,
                                               arb.MessageId(), table));
    read.columns.push_back({&s, entry, 0, 1, SizeCodeOf(s), WritesScaled(s), 8});
    record.assign(static_cast<size_t>(g.recordBytes), 0);
    RowStream rows(run.db, read);
    WriteRecordsOf(run, rows, read.columns, g.records, record);
    run.writer.FinishWritingData(run.file);
  }
  return true;
}

// ---- Forced rate ---------------------------------------------------------------

// The rows of one message as the resampling sees them: at a sample time t,
// the first row of the last time at or before t (the first row while t lies
// before the message's first time, the last time's first row from its last
// time on), and the first time after t.
//
// Where the message's rows stand in time order with MinTime and MaxTime as
// their first and last times, the rows are streamed past once; otherwise
// every sample asks SQLite by TIME_VAL. Both give the same rows.
class Sampler {
 public:
  Sampler(CppSQLite3DB& db, MessageRead& read, CArbDbInfo* cursor, bool streamed, bool valuesWanted)
      : m_db(db), m_read(read), m_cursor(cursor), m_streamed(streamed), m_values(valuesWanted) {
    const CArbitration& arb = *read.arb;
    if (m_streamed) {
      if (m_values) {
        m_rows = std::make_unique<RowStream>(db, read);
      } else {
        MessageRead timeOnly;
        timeOnly.selects.emplace_back(Sql(L"SELECT TIME_VAL FROM MessageData%04d", arb.MessageId()));
        m_rows = std::make_unique<RowStream>(db, timeOnly);
      }
    } else if (m_values) {
      for (const std::wstring& sql : read.selects) {
        m_lookups.push_back(db.compileStatement(InRowOrder(db, sql, L" WHERE TIME_VAL = ?").c_str()));
      }
    }
    cursor->ResetTimestamps();
  }

  // Positions at t (rising from call to call) and, with values wanted,
  // writes the row's values into record. Answers the first time after t,
  // or the marker.
  double Seek(double t, uint8_t* record, bool first) {
    const CArbitration& arb = *m_read.arb;
    if (!m_streamed) {
      if (first && m_values) m_cursor->GetFirstRecord(m_db);
      double v = m_cursor->GetNearestTimestamp(m_db, t);
      const double next = m_cursor->GetNextTimestamp();
      if (!m_values) return next;
      if (!arb.IsTimeValid(t)) {
        v = arb.GetFirstTimeStamp();
      } else if (!arb.IsTimeInRange(t)) {
        v = arb.GetLastTimeStamp();
      }
      for (size_t i = 0; i < m_lookups.size(); ++i) {
        m_lookups[i].bind(1, v);
        CppSQLite3Query q = m_lookups[i].execQuery();
        if (!q.eof()) {
          for (const Column& c : m_read.columns) {
            if (c.select == static_cast<int>(i)) PutValue(record + c.offset, c, q);
          }
        }
        m_lookups[i].reset();
      }
      return next;
    }
    if (!m_started) {
      m_started = true;
      if (m_rows->AtRow()) {
        m_firstTime = m_rows->Time();
        if (t < m_firstTime) Take(record);
      }
    }
    while (m_rows->AtRow() && m_rows->Time() <= t) {
      if (!m_taken || m_rows->Time() != m_groupTime) Take(record);
      else m_rows->Next();
    }
    if (m_taken && t < m_firstTime) return m_firstTime;
    return m_rows->AtRow() ? m_rows->Time() : g_dblMax;
  }

 private:
  // The current row starts a new time: its values go into the record.
  void Take(uint8_t* record) {
    m_taken = true;
    m_groupTime = m_rows->Time();
    if (m_values) {
      if (!m_rows->Aligned()) FailData("the data tables of a message hold different numbers of rows");
      for (const Column& c : m_read.columns) PutValue(record + c.offset, c, m_rows->Query(c.select));
    }
    m_rows->Next();
  }

  CppSQLite3DB& m_db;
  MessageRead& m_read;
  CArbDbInfo* m_cursor;  // borrowed
  bool m_streamed;
  bool m_values;
  std::unique_ptr<RowStream> m_rows;
  std::vector<CppSQLite3Statement> m_lookups;
  bool m_started = false;
  bool m_taken = false;
  double m_groupTime = 0.0;
  double m_firstTime = 0.0;
};

// What one pass over a message's times tells the resampling: the first and
// last of its times, the span its finite times cover, and whether the rows
// can be streamed (every time a number, none falling in row order). A row
// at +inf is never reached by a sample, and one at -inf is before them all:
// neither may stretch the span to no end.
struct TimeScan {
  double first = g_dblMax;
  double last = -g_dblMax;
  double spanFirst = g_dblMax;
  double spanLast = -g_dblMax;
  bool ordered = true;
};

TimeScan ScanTimes(CppSQLite3DB& db, const CArbitration& arb) {
  // SQLite reads these from the TIME_VAL index where there is one (sorted by
  // time, a fraction of the table's pages), else from the table in row
  // order. Either way the rows stand in time order exactly when, in the
  // order they come, both the times and the row numbers rise: whatever
  // order SQLite picks, the answer never wrongly says streamable.
  const std::wstring table = Sql(L"MessageData%04d", arb.MessageId());
  const RowNumber rowNumber = RowNumberOf(db, table);
  CppSQLite3Query q =
      db.execQuery((L"SELECT TIME_VAL, " + rowNumber.column + L" FROM " + table + rowNumber.afterTable).c_str());
  TimeScan scan;
  double previous = -g_dblMax;
  long long previousRow = INT64_MIN;
  // On the bare statement: this runs for every row of the message.
  sqlite3_stmt* stmt = q.statement();
  for (; !q.eof(); q.nextRow()) {
    const int type = sqlite3_column_type(stmt, 0);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
      // A lookup by time never finds such a row; a stream would take it.
      scan.ordered = false;
      continue;
    }
    const double t = sqlite3_column_double(stmt, 0);
    const long long row = sqlite3_column_int64(stmt, 1);
    if (t < previous || row <= previousRow) scan.ordered = false;
    previous = t;
    previousRow = row;
    scan.first = std::min(scan.first, t);
    scan.last = std::max(scan.last, t);
    if (std::isfinite(t)) {
      scan.spanFirst = std::min(scan.spanFirst, t);
      scan.spanLast = std::max(scan.spanLast, t);
    }
  }
  return scan;
}

struct ForceRate {
  double period;
  double start;
  int64_t samples;
  double gap;
};

// Steps through the samples as the gap rule skips them: visit(t, records)
// for each record, until visit answers false or the samples end. Returns the
// number of records visited.
template <typename Visit>
uint64_t ForEachSample(const ForceRate& rate, std::vector<Sampler>& samplers, Visit visit, uint8_t* record) {
  uint64_t records = 0;
  for (int64_t s = 0; s < rate.samples; ++s, ++records) {
    const double t = static_cast<double>(s) * rate.period + rate.start;
    const bool first = s == 0;
    double next = g_dblMax;
    for (Sampler& sampler : samplers) next = std::min(next, sampler.Seek(t, record, first));
    if (!visit(t, records)) return records;
    if (rate.gap > 0.0 && next != g_dblMax && next > t + rate.gap) {
      // On to the sample before the next row; past the end when that lies
      // beyond the last sample (no sum here may overflow).
      const double steps = (next - t) / rate.period;
      if (!(steps < static_cast<double>(rate.samples - s))) return records + 1;
      const int64_t k = static_cast<int64_t>(steps) - 1;
      if (k > 0) s += k;
    }
  }
  return records;
}

std::vector<Sampler> MakeSamplers(CppSQLite3DB& db, std::vector<MessageRead>& reads,
                                  const std::vector<CArbDbInfo*>& cursors, const std::vector<bool>& streamed,
                                  bool values) {
  std::vector<Sampler> samplers;
  samplers.reserve(reads.size());
  for (size_t m = 0; m < reads.size(); ++m) samplers.emplace_back(db, reads[m], cursors[m], streamed[m], values);
  return samplers;
}

// The records the resampling writes, the gap rule applied; counting stops
// past limit, so that the count costs no more than writing what may be
// written.
uint64_t CountSamples(CppSQLite3DB& db, const ForceRate& rate, std::vector<MessageRead>& reads,
                      const std::vector<CArbDbInfo*>& cursors, const std::vector<bool>& streamed, uint64_t limit) {
  if (rate.gap <= 0.0) return static_cast<uint64_t>(rate.samples);
  std::vector<Sampler> samplers = MakeSamplers(db, reads, cursors, streamed, false);
  return ForEachSample(rate, samplers, [limit](double, uint64_t done) { return done <= limit; }, nullptr);
}

bool WriteForceRateFromDb(Run& run, const ForceRate& rate, std::vector<MessageRead>& reads,
                          const std::vector<CArbDbInfo*>& cursors, const std::vector<bool>& streamed,
                          const GroupPlan& g) {
  // Layout in channel order, each signal after the previous one.
  std::map<std::pair<const CArbitration*, int>, uint32_t> offsets;
  PrepareGroup(run.writer, g);
  DescribeResampled(
      run.channels, [&run](MdfChannelInfo& info) { run.writer.AddChannelToPreparedGroup(info); },
      [&](MdfChannelInfo& info, const CDbChannel& ch) {
        offsets[{ch.GetArb(), ch.GetChannelIndex(ch.GetArb())}] = info.startByte;
        run.writer.AddChannelToPreparedGroup(info);
      });
  run.writer.FlushPreparedGroup(run.file, true);
  for (MessageRead& read : reads) {
    for (Column& c : read.columns) c.offset = offsets[{read.arb, c.entry}];
  }
  std::vector<uint8_t> record(static_cast<size_t>(g.recordBytes), 0);
  std::vector<Sampler> samplers = MakeSamplers(run.db, reads, cursors, streamed, true);
  bool stopped = false;
  const uint64_t written = ForEachSample(
      rate, samplers,
      [&](double t, uint64_t done) {
        if (!run.progress.Percent(done, g.records)) {
          stopped = true;
          return false;
        }
        if (done == g.records) FailData("the resampling found more samples than it counted");
        const double time = t - run.timeBase;
        std::memcpy(record.data(), &time, sizeof time);
        run.writer.WriteRecord(record.data(), static_cast<int>(record.size()), run.file);
        return true;
      },
      record.data());
  if (stopped) return false;
  if (written != g.records) FailData("the resampling found fewer samples than it counted");
  run.writer.FinishWritingData(run.file);
  return true;
}

// ---- Plan --------------------------------------------------------------------------

// Everything the export writes, known before its first byte.
struct Plan {
  enum Shape { kGrouped, kPerChannel, kResampled } shape = kGrouped;
  ForceRate rate{0.0, 0.0, 0, 0.0};
  std::vector<MessageRead> reads;    // grouped and resampled: one per message
  std::vector<CArbDbInfo*> cursors;  // resampled: the cursor of each read
  std::vector<bool> streamed;        // resampled: whether each read streams
  std::vector<GroupPlan> groups;
};

// The resampled shape: messages in channel order, as their first channels
// stand, sampled over the span of their finite times. False where that span
// holds no sample (no finite time, or less than a period): another shape.
// REQUIRES: forceRateMs > 0.
bool PlanResampled(CppSQLite3DB& db, const std::vector<CDbChannel>& channels, int32_t mask, int forceRateMs,
                   double gap, bool byLookup, Plan& plan) {
  plan.shape = Plan::kResampled;
  plan.rate = {forceRateMs / 1000.0, 0.0, 0, gap};
  // The rows' own span: MinTime and MaxTime are only what some tool wrote.
  double first = g_dblMax, last = -g_dblMax;
  for (const CDbChannel& ch : channels) {
    if (!ch.IsFirstForMessage()) continue;
    CArbitration& arb = *ch.GetArb();
    const TimeScan scan = ScanTimes(db, arb);
    arb.SetTimeStamps(scan.first, scan.last);
    first = std::min(first, scan.spanFirst);
    last = std::max(last, scan.spanLast);
    plan.streamed.push_back(!byLookup && scan.ordered);
    plan.reads.push_back(ReadOf(arb, mask));
    plan.cursors.push_back(ch.GetCursor());
  }
  const double count = (last - first) * 1000.0 / forceRateMs;
  if (count >= 9.2e18) {
    plan.rate.samples = INT64_MAX;
  } else if (count >= 1.0) {
    plan.rate.samples = static_cast<int64_t>(count);
  }
  plan.rate.start = first;
  if (plan.rate.samples == 0) return false;
  uint64_t recordBytes = 8;
  for (const CDbChannel& ch : channels) recordBytes += FormOf(ch.Signal()).bits / 8;
  const uint64_t records = CountSamples(db, plan.rate, plan.reads, plan.cursors, plan.streamed, kMaxRecords);
  plan.groups.push_back({recordBytes, records, channels.size() + 1, ""});
  return true;
}

// The shapes that write every row once: a group per message or per channel.
void PlanRows(CppSQLite3DB& db, const std::vector<CDbChannel>& channels, const std::vector<CArbDbInfo*>& selected,
              bool groupMessages, int32_t mask, Plan& plan) {
  plan = Plan();
  if (groupMessages) {
    for (CArbDbInfo* cursor : selected) {
      MessageRead read = ReadOf(*cursor->GetArb(), mask);
      if (read.columns.empty()) continue;
      uint64_t recordBytes = 8;
      for (const Column& c : read.columns) recordBytes += FormOf(*c.signal).bits / 8;
      const std::wstring& sql = read.selects.front();
      const std::wstring table = sql.substr(sql.rfind(L" FROM ") + 6);
      const uint64_t records = static_cast<uint64_t>(QueryInt64(db, (L"SELECT COUNT(*) FROM " + table).c_str()));
      plan.groups.push_back(
          {recordBytes, records, read.columns.size() + 1, Utf8FromWide(read.columns.front().signal->DAQRate)});
      plan.reads.push_back(std::move(read));
    }
    return;
  }
  plan.shape = Plan::kPerChannel;
  std::map<int32_t, uint64_t> counts;
  for (const CDbChannel& ch : channels) {
    const int id = ch.GetDbId();
    if (counts.find(id) == counts.end()) {
      counts[id] = static_cast<uint64_t>(QueryInt64(db, Sql(L"SELECT COUNT(*) FROM MessageData%04d", id)));
    }
    plan.groups.push_back(
        {8u + static_cast<uint64_t>(FormOf(ch.Signal()).bits / 8), counts[id], 2, Utf8FromWide(ch.Signal().DAQRate)});
  }
}

// The version 3 file the plan writes, laid out as the writer will lay it out.
Mdf3Layout LayoutOf(Plan& plan, const std::vector<CDbChannel>& channels, bool stateTexts) {
  Mdf3Layout layout;
  auto add = [&layout](const MdfChannelInfo& info) { layout.AddChannel(info); };
  for (size_t i = 0; i < plan.groups.size(); ++i) {
    const GroupPlan& g = plan.groups[i];
    layout.AddGroup(g.WrittenName(), g.recordBytes, g.records);
    switch (plan.shape) {
      case Plan::kGrouped:
        DescribeMessage(plan.reads[i], stateTexts, add);
        break;
      case Plan::kPerChannel:
        DescribeChannel(channels[i], stateTexts, add);
        break;
      case Plan::kResampled:
        DescribeResampled(channels, add, [&add](const MdfChannelInfo& info, const CDbChannel&) { add(info); });
        break;
    }
  }
  return layout;
}

// Why the output's version cannot hold what the plan writes, or empty. Only
// a limit of version 3 alone points to the other version.
std::string PlanRefusal(Plan& plan, const std::vector<CDbChannel>& channels, bool v4, bool stateTexts,
                        uint64_t mdf3MaxLink) {
  if (const char* limit = RecordCountExceeded(plan.groups)) return limit;
  if (v4) return {};
  std::string why;
  if (const char* limit = Mdf3LimitExceeded(plan.groups)) {
    why = limit;
  } else {
    // Links of 32 bits: every block, and the last group's records, must
    // start within reach (those records may run on past it).
    const Mdf3Layout layout = LayoutOf(plan, channels, stateTexts);
    if (layout.LastDataOffset() <= mdf3MaxLink) return {};
    why = "a file of " + std::to_string(layout.Size()) + " bytes, whose last data group starts past offset " +
          std::to_string(mdf3MaxLink) + ", the farthest its links reach";
  }
  return why + "; an \".mf4\" output has no such limit";
}

// ---- Names, settings and the header ---------------------------------------------

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
  const size_t n = std::wcslen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    // ASCII only, whatever the locale.
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Parses a number the same whatever the process locale.
bool ParseSeconds(const std::wstring& text, double& out) {
  const std::string narrow = Utf8FromWide(text);
  const char* begin = narrow.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  if (*begin == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, narrow.c_str() + narrow.size(), out);
  return ec == std::errc() && end != begin;
}

// The start the header holds. The writers take a broken-down time, whole
// seconds, so the database start is cut to the second before it; every
// master value is written relative to this cut start, so that the header's
// start plus a record's time gives back its TIME_VAL.
struct HeaderStart {
  tm time;
  double base;  // the same instant in database seconds
};

// A database whose messages are all empty has no start (nor one whose
// MinTime is not a number): its header says 2007-01-01, the time base.
bool HasStart(double start) { return std::isfinite(start) && start != g_dblMax; }

// Why the header of the output's version cannot hold the start, or empty.
// Such a start is refused rather than moved: every time would move with it.
std::string StartRefusal(double start, bool v4) {
  if (!HasStart(start)) return {};
  const double seconds = std::floor(start + kFileTimeOffset);  // whole, since 1601
  if (!v4) {
    // The start is broken down from a file time, and its year written in
    // four digits.
    if (seconds < 0.0) return "a start before 1601-01-01 00:00:00 UTC, which an MDF 3 header cannot hold";
    if (seconds >= kYear10000FileSeconds) {
      return "a start after 9999-12-31 23:59:59 UTC, which an MDF 3 header cannot hold";
    }
    return {};
  }
  // Nanoseconds since 1970 in a u64.
  std::string why;
  if (seconds < kUnixEpochFileSeconds) {
    why = "a start before 1970-01-01 00:00:00 UTC, which an MDF 4 header cannot hold";
  } else if (seconds > kUnixEpochFileSeconds + static_cast<double>(kLastNanosecondSecond)) {
    why = "a start after 2554-07-21 23:34:33 UTC, which an MDF 4 header cannot hold";
  }
  if (!why.empty() && StartRefusal(start, false).empty()) why += "; a \".dat\" output can";
  return why;
}

// REQUIRES: StartRefusal(start, v4) is empty for the output's version.
HeaderStart HeaderStartOf(double start) {
  const double seconds = HasStart(start) ? start + kFileTimeOffset : kFileTimeOffset;
  const unsigned long long whole = static_cast<unsigned long long>(seconds);
  HeaderStart out{};
  FormatDateAndTime(whole * 10000000ULL, &out.time);
  out.base = static_cast<double>(whole) - kFileTimeOffset;
  return out;
}

// One read transaction over the whole export, so that the counts the file
// declares match the rows read even while another connection writes. A
// caller that holds a transaction already keeps it.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(CppSQLite3DB& db) : m_db(db) {
    bool autocommit = false;
    {
      CppSQLite3Query q = db.execQuery(L"SELECT 1");
      autocommit = sqlite3_get_autocommit(sqlite3_db_handle(q.statement())) != 0;
    }
    if (autocommit) {
      db.compileStatement(L"BEGIN").execDML();
      m_owned = true;
    }
  }
  ~ReadSnapshot() {
    if (!m_owned) return;
    try {
      m_db.compileStatement(L"COMMIT").execDML();
    } catch (const CppSQLite3Exception&) {
      // Nothing was written in it: its end cannot lose anything.
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  CppSQLite3DB& m_db;
  bool m_owned = false;
};

void ShowProgress(const char* text) {
  if (Exp_ShowProgress) DebugOutput(text);
}

}  // namespace

// ---- Loader ----------------------------------------------------------------------

CTrelBin::~CTrelBin() {
  for (auto& entry : messages) delete entry.second;
}

CArbDbInfo::CArbDbInfo(int32_t messageId, CppSQLite3DB* /*db*/, CArbitration* arb, int /*signalCount*/)
    : m_arb(arb), m_next(g_dblMax), m_nearest(g_dblMax) {
  arb->SetMessageId(messageId);
}

void CArbDbInfo::ResetTimestamps() {
  m_next = g_dblMax;
  m_nearest = g_dblMax;
}

double CArbDbInfo::GetNearestTimestamp(CppSQLite3DB& db, double t) {
  if (m_nearest != g_dblMax && (m_next == g_dblMax || (t >= m_nearest && t < m_next))) return m_nearest;
  if (m_next != g_dblMax && t < m_next) return m_nearest;
  // A database opened read-only has no TIME_VAL index to make these cheap;
  // the table's own lookups are, where its times stand in rowid order.
  if (m_times == nullptr) {
    m_times = std::make_unique<signaldb::CTableTimes>(db.handle(), signaldb::DataTableName(m_arb->MessageId(), 1),
                                                      signaldb::CTableTimes::Snapshot::kFixed);
  }
  auto failed = [this] {
    return CppSQLite3Exception(m_times->ErrorCode(), widestring(m_times->ErrorText().c_str()).c_str());
  };
  if (!m_times->EarliestFrom(t, true, m_next)) throw failed();
  if (t >= m_arb->GetFirstTimeStamp()) {
    double nearest = g_dblMax;
    if (!m_times->LatestUpTo(t, nearest)) throw failed();
    if (nearest != g_dblMax) m_nearest = nearest;
    if (!m_arb->Signals().empty()) m_arb->SetValue(0, 0, m_nearest);
  }
  return m_nearest;
}

double CArbDbInfo::GetFirstRecord(CppSQLite3DB& db) {
  m_rows = 0;
  auto& signals = m_arb->Signals();
  const int n = static_cast<int>(signals.size());
  for (int s = 1; s < n; s += 500) {
    const int e = std::min(s + 500, n);
    std::wstring sql = L"SELECT TIME_VAL";
    for (int k = s; k < e; ++k) sql += Sql(L", Signal%d", k);
    if (s == 1 && CArbitration::m_bUseMessageBytes) sql += L", BLOB";
    sql += s == 1 ? Sql(L" FROM MessageData%04d LIMIT %d", m_arb->MessageId(), CArbitration::kCacheSlots)
                  : Sql(L" FROM MessageData%04d_%04d LIMIT %d", m_arb->MessageId(), s / 500 + 1,
                        CArbitration::kCacheSlots);
    CppSQLite3Query q = db.execQuery(sql.c_str());
    for (int r = 0; !q.eof() && r < CArbitration::kCacheSlots; ++r, q.nextRow()) {
      ++m_rows;
      if (s == 1) m_arb->SetValue(r, 0, q.fieldIsNull(0) ? g_dblMax : q.getFloatField(0));
      for (int k = s; k < e; ++k) {
        const int col = k - s + 1;
        if (signals[k].IsFloatingPoint()) {
          m_arb->SetValue(r, k, q.fieldIsNull(col) ? g_dblMax : q.getFloatField(col));
        } else {
          uint64_t exact = 0;
          const bool digits = q.fieldDataType(col) == SQLITE_TEXT && q.getUInt64Field(col, exact);
          m_arb->SetValue(r, k, digits ? exact : static_cast<uint64_t>(q.getInt64Field(col)));
        }
      }
      if (s == 1 && CArbitration::m_bUseMessageBytes) {
        int length = 0;
        const unsigned char* bytes = q.getBlobField(e - s + 1, length);
        if (bytes != nullptr) m_arb->messageBytes.insert(m_arb->messageBytes.end(), bytes, bytes + length);
      }
    }
  }
  return m_arb->GetTimeStamp();
}

bool CDbChannel::CompareSequence(const CDbChannel& other) const {
  if (m_arb == nullptr) return true;
  if (other.m_arb == nullptr) return false;
  return Signal().Sequence < other.Signal().Sequence;
}

bool SortChannels(const CDbChannel& a, const CDbChannel& b) { return a.CompareSequence(b); }

bool SortMessages(const CArbDbInfo* a, const CArbDbInfo* b) {
  return a->GetArb()->GetFirstSequence() < b->GetArb()->GetFirstSequence();
}

bool LoadChannelsFromDatabase(CppSQLite3DB& db, CTrelBin& context, std::vector<CArbDbInfo*>& cursors) {
  std::wstring text;
  // The cursors made here, each with its message's SignalCount.
  std::vector<std::pair<CArbDbInfo*, int>> loaded;
  {
    CppSQLite3Query q =
        db.execQuery(L"SELECT ID, ArbId, Name, Network, SignalCount, MinTime, MaxTime, MessageCount FROM Messages");
    for (bool firstMessage = true; !q.eof(); q.nextRow(), firstMessage = false) {
      auto arb = std::make_unique<CArbitration>();
      // Read wide, so that an ID beyond 32 bits cannot alias another one:
      // two messages under one key would leave a cursor on a freed message.
      const long long wideId = q.getInt64Field(0);
      if (wideId < INT32_MIN || wideId > INT32_MAX) {
        throw std::runtime_error("message ID " + std::to_string(wideId) + " in Messages is beyond 32 bits");
      }
      const int id = static_cast<int>(wideId);
      if (context.messages.count(static_cast<intptr_t>(id)) != 0) {
        throw std::runtime_error("message ID " + std::to_string(id) + " appears twice in Messages");
      }
      if (q.getStringField(1, text)) arb->ArbId = text;
      CArbitration::SignalList message;
      message.kind = CArbitration::kMessage;
      message.ID = 0;
      if (q.getStringField(2, text)) message.Name = text;
      arb->Signals().push_back(std::move(message));
      if (q.getStringField(3, text)) arb->Network = text;
      const int signalCount = q.getIntField(4);
      const double minTime = q.getFloatField(5);
      const double maxTime = q.getFloatField(6);
      arb->SetTimeStamps(minTime, maxTime);
      arb->MessageCount = static_cast<uint64_t>(static_cast<int64_t>(q.getIntField(7)));
      if (firstMessage) {
        context.startTime = minTime;
        context.endTime = maxTime;
      } else {
        context.startTime = std::min(context.startTime, minTime);
        context.endTime = std::max(context.endTime, maxTime);
      }
      CArbitration* raw = arb.get();
      // Entry 0 and the signals; a SignalCount of INT32_MAX must not overflow.
      const int entries = static_cast<int>(std::min<long long>(std::max(signalCount, 0) + 1LL, INT32_MAX));
      auto cursor = std::make_unique<CArbDbInfo>(id, nullptr, raw, entries);
      context.messages[static_cast<intptr_t>(id)] = arb.release();
      loaded.push_back({cursor.get(), signalCount});
      cursors.push_back(cursor.release());
    }
  }
  // The Channels rows of each message, so that its entries take no more
  // memory than they need (each carries its value cache).
  std::map<long long, long long> rowsOf;
  {
    CppSQLite3Query q = db.execQuery(L"SELECT MessageId, COUNT(*) FROM Channels GROUP BY MessageId");
    for (; !q.eof(); q.nextRow()) rowsOf[q.getInt64Field(0)] = q.getInt64Field(1);
  }
  for (const auto& [cursor, signalCount] : loaded) {
    CArbitration& arb = *cursor->GetArb();
    auto& signals = arb.Signals();
    signals.reserve(1 + static_cast<size_t>(std::clamp<long long>(rowsOf[arb.MessageId()], 0, std::max(signalCount, 0))));
    CppSQLite3Query q = db.execQuery(
        Sql(L"SELECT ID, MessageChannel, Name, Units, DAQRate, Decimals, SignalType, MinVal, MaxVal, Formula, Slope, "
            L"Offset, DataType, StartByte, BitLength, StartBit, BigEndian, MUXValue, Sequence, CollectionMask FROM "
            L"Channels WHERE MessageId = %d",
            arb.MessageId()));
    // One entry per Channels row, at most SignalCount of them: the count
    // alone sizes nothing, and a signal without a row (no name, no type) is
    // left out rather than exported nameless.
    for (int r = 1; !q.eof() && r <= signalCount; ++r, q.nextRow()) {
      CArbitration::SignalList& s = signals.emplace_back();
      s.ID = q.getIntField(0);
      s.MessageChannel = q.getIntField(1);
      if (q.getStringField(2, text)) s.Name = text;
      if (q.getStringField(3, text)) s.Units = text;
      if (q.getStringField(4, text)) s.DAQRate = text;
      s.Decimals = q.getIntField(5);
      // A NULL SignalType reads as physical values, like any unknown text.
      std::wstring type;
      if (!q.getStringField(6, type)) type.clear();
      if (type == L"State Encoded" || type == L"Text") {
        s.kind = type == L"Text" ? CArbitration::kText : CArbitration::kStateEncoded;
        CppSQLite3Query states =
            db.execQuery(Sql(L"SELECT StateText, NumVal FROM ChannelStates WHERE ChannelId = %d", s.ID));
        for (; !states.eof(); states.nextRow()) {
          std::wstring stateText;
          if (!states.getStringField(0, stateText)) stateText.clear();
          s.states[states.getFloatField(1)] = stateText;
        }
      } else if (type == L"RawValue") {
        s.kind = CArbitration::kRawValue;
      } else {
        s.kind = CArbitration::kPhysical;
      }
      s.SetMinValue(q.getFloatField(7));
      s.SetMaxValue(q.getFloatField(8));
      if (q.getStringField(9, text)) s.Formula = text;
      s.Slope = q.getFloatField(10);
      s.Offset = q.getFloatField(11);
      s.DataType = static_cast<uint16_t>(q.getIntField(12));
      s.StartByte = static_cast<uint16_t>(q.getIntField(13));
      s.BitLength = static_cast<uint16_t>(q.getIntField(14));
      s.StartBit = static_cast<uint8_t>(q.getIntField(15));
      s.BigEndian = static_cast<uint8_t>(q.getIntField(16));
      s.MUXValue = q.getIntField(17);
      s.Sequence = q.getIntField(18);
      s.CollectionMask = q.getIntField(19);
    }
  }
  {
    CppSQLite3Query q = db.execQuery(L"SELECT CollectionMask FROM Channels WHERE ID = 0");
    context.collectionMask = q.eof() ? -1 : q.getIntField(0);
  }
  {
    CppSQLite3Query q = db.execQuery(L"SELECT StateText, NumVal FROM ChannelStates WHERE ChannelId = 0");
    for (; !q.eof(); q.nextRow()) {
      std::wstring value;
      if (!q.getStringField(0, value)) value.clear();
      const double key = q.getFloatField(1);
      if (key == 1.0) context.author = Utf8FromWide(value);
      if (key == 2.0) context.project = Utf8FromWide(value);
      if (key == 3.0) context.vehicle = Utf8FromWide(value);
    }
  }
  return !cursors.empty();
}

bool CreateIndices(CppSQLite3DB& db, std::map<intptr_t, CArbitration*>& messages, ExportProgressFn progress) {
  ShowProgress("Creating indices");
  Progress report(progress);
  // The index only speeds up lookups: it is made when the database lets it
  // be made at once, and never waited for (a reader holding the file would
  // otherwise hold the export up for the whole busy time-out).
  int waitMs = 0;
  {
    CppSQLite3Query q = db.execQuery(L"PRAGMA busy_timeout");
    waitMs = q.eof() ? 0 : q.getIntField(0);
  }
  db.setBusyTimeout(0);
  struct RestoreWait {
    CppSQLite3DB& db;
    int ms;
    ~RestoreWait() { db.setBusyTimeout(ms); }
  } restore{db, waitMs};
  uint64_t count = 0;
  for (auto& entry : messages) {
    if (!report.Percent(++count, messages.size())) return false;
    if (entry.second->Signals().empty()) continue;
    const int id = entry.second->MessageId();
    try {
      CppSQLite3Statement create = db.compileStatement(
          Sql(L"CREATE INDEX IF NOT EXISTS MessageIndex%04d ON MessageData%04d (TIME_VAL)", id, id));
      create.execDML();
    } catch (const CppSQLite3Exception& e) {
      switch (e.errorCode() & 0xFF) {
        case SQLITE_BUSY:      // another connection reads or writes
        case SQLITE_LOCKED:
        case SQLITE_READONLY:  // write-protected file
        case SQLITE_CANTOPEN:  // no journal can be made beside it
        case SQLITE_PERM:
        case SQLITE_FULL:
          return false;
        default:
          throw;
      }
    }
  }
  return true;
}

int GetSelectForArb(const CArbitration& arb, std::vector<int>& sizes, std::vector<std::wstring>& selects,
                    bool rawBytes, int32_t mask) {
  if (!rawBytes) return BuildSelects(arb, mask, sizes, selects, nullptr);
  sizes.clear();
  selects.clear();
  int count = 0;
  for (size_t i = 1; i < arb.Signals().size(); ++i) {
    if (arb.Signals()[i].IsInCollection(mask)) ++count;
  }
  std::wstring sql = L"SELECT TIME_VAL";
  if (count % 500 != 0) sql += L", BYTES";
  sql += Sql(L" FROM MessageData%04d", arb.MessageId());
  selects.push_back(sql);
  return count;
}

// ---- Export ------------------------------------------------------------------------

namespace {

// The channels to export in Sequence order, the first of each message
// marked, and the cursors of the messages holding any. Every channel where
// the collection mask selects none.
void SelectChannels(std::vector<CArbDbInfo*>& cursors, CTrelBin& context, std::vector<CDbChannel>& channels,
                    std::vector<CArbDbInfo*>& selected) {
  uint64_t allEntries = 0;
  auto select = [&](bool all) {
    for (CArbDbInfo* cursor : cursors) {
      CArbitration& arb = *cursor->GetArb();
      auto& signals = arb.Signals();
      bool any = false;
      for (size_t i = 1; i < signals.size(); ++i) {
        if (!all) ++allEntries;
        CArbitration::SignalList& s = signals[i];
        if (all) {
          if (s.Sequence == 0) s.Sequence = 1;
          // Stored physical values stay physical; anything else is read by
          // whether it has states.
          if (s.kind != CArbitration::kPhysical) s.kind = s.states.empty() ? CArbitration::kPlain : CArbitration::kText;
        } else if (!s.IsInCollection(context.collectionMask)) {
          continue;
        }
        CDbChannel ch;
        ch.SetArb(&arb, static_cast<int>(i), cursor, false);
        channels.push_back(ch);
        any = true;
      }
      if (!any) continue;
      arb.ResetCache();
      selected.push_back(cursor);
    }
  };
  select(false);
  if (channels.empty()) {
    ShowProgress("Nothing selected, exporting all channels...");
    context.collectionMask = -1;
    select(true);
  }
  if (Exp_ShowProgress) {
    std::printf("Exporting %d channels from %d messages, total channels: %d...\n", static_cast<int>(channels.size()),
                static_cast<int>(selected.size()), static_cast<int>(allEntries));
  }
  std::stable_sort(channels.begin(), channels.end(), SortChannels);
  std::vector<const CArbitration*> seen;
  for (CDbChannel& ch : channels) {
    if (std::find(seen.begin(), seen.end(), ch.GetArb()) != seen.end()) continue;
    seen.push_back(ch.GetArb());
    ch.SetFirst(true);
  }
}

// The file an export writes and its version. name loses its extension, and
// an ".mf4" one turns flags to version 4.
struct Output {
  std::string path;  // narrow
  bool v4;
};

Output OutputOf(std::wstring& name, int& flags) {
  std::wstring ext = L".dat";
  const size_t dot = name.rfind(L'.');
  // A dot of a folder name is no extension.
  if (dot != std::wstring::npos && name.size() >= 5 && dot > name.size() - 5 &&
      name.find(L'/', dot) == std::wstring::npos) {
    ext = name.substr(dot);
    name.erase(dot);
  } else {
    ext = ReadRegStringValue(0, L"", L"MDF Extension", L".dat");
  }
  if (EqualsNoCase(ext, L".mf4") && (flags & kExportMdf4) == 0) flags = (flags & ~kExportMdf3) | kExportMdf4;
  const bool v4 = (flags & kExportMdf4) != 0;
  return {mbstring((name + (v4 ? std::wstring(L".mf4") : ext)).c_str()), v4};
}

}  // namespace

bool ExportDbData(CppSQLite3DB& db, std::map<intptr_t, CArbitration*>& messages,
                  std::vector<CArbDbInfo*>& cursors, CTrelBin& context, std::wstring& name, int flags,
                  int forceRateMs, std::string* writtenPath, const ExportOptions& options) {
  std::stable_sort(cursors.begin(), cursors.end(), SortMessages);
  std::vector<CDbChannel> channels;
  std::vector<CArbDbInfo*> selectedCursors;
  SelectChannels(cursors, context, channels, selectedCursors);

  const bool stateTexts = ReadRegValue(0, L"", L"WriteStateText", 1) != 0;
  const bool groupMessages = ReadRegValue(0, L"", L"GroupMessages", 1) != 0;
  const std::wstring gapText = ReadRegStringValue(0, L"", L"ForceRateGap", L"");
  if (!gapText.empty()) {
    double gap = 0.0;
    context.forceRateGap = ParseSeconds(gapText, gap) && std::isfinite(gap) ? gap : 0.0;
  }
  if ((flags & (kExportMdf3 | kExportMdf4)) == 0) return true;

  const Output output = OutputOf(name, flags);
  const bool v4 = output.v4;
  const std::string& narrowPath = output.path;
  if (writtenPath != nullptr) *writtenPath = narrowPath;
  if (v4 && context.forceRateGap < forceRateMs / 1000.0) context.forceRateGap = 0.0;

  auto refuse = [&](const char* why) {
    DebugOutput((std::string("MDF export failed (") + why + "): " + narrowPath).c_str());
    return false;
  };
  // What the file format cannot hold is refused before a byte is written.
  auto refuseUpFront = [&](const std::string& why) {
    DebugOutput(("MDF export refused: " + why + ": " + narrowPath).c_str());
    return false;
  };
  const std::string startRefusal = StartRefusal(context.startTime, v4);
  if (!startRefusal.empty()) return refuseUpFront(startRefusal);
  // The output is checked, and its temporary file made, before anything
  // touches the database, so that a refused export leaves both as they were.
  if (!options.inputPath.empty() && IsSameFile(options.inputPath.c_str(), narrowPath.c_str())) {
    return refuse("the output is the database itself");
  }
  if (access(narrowPath.c_str(), F_OK) == 0 && access(narrowPath.c_str(), W_OK) != 0) {
    return refuse("the output file is write-protected");
  }
  COutputFile out(narrowPath);
  if (!out.Begin()) return refuse(std::strerror(errno));
  FILE* file = std::fopen(out.Path().c_str(), "wbe");
  if (file == nullptr) return refuse(std::strerror(errno));
  struct Closer {
    FILE*& f;
    ~Closer() {
      if (f != nullptr) std::fclose(f);
    }
  } closer{file};

  if (options.createIndex) CreateIndices(db, messages, context.progress);
  // Before any statement that reads the data, so that it ends after them.
  ReadSnapshot snapshot(db);

  // Everything the groups declare is known before the header is written, so
  // a selection the format cannot hold is refused without writing a byte.
  Plan plan;
  if (forceRateMs <= 0 || !PlanResampled(db, channels, context.collectionMask, forceRateMs, context.forceRateGap,
                                         options.forceRateByLookup, plan)) {
    PlanRows(db, channels, selectedCursors, groupMessages, context.collectionMask, plan);
  }
  const std::string planRefusal = PlanRefusal(plan, channels, v4, stateTexts, options.mdf3MaxLink);
  if (!planRefusal.empty()) return refuseUpFront(planRefusal);

  Progress progress(context.progress);
  if (!progress.Start(v4 ? L"Writing MDF4 file" : L"Writing MDF file")) return refuse("stopped");
  std::unique_ptr<MDFFile> writer(v4 ? new MDFFile_V4() : new MDFFile());
  MdfHeaderInfo header(context.project.c_str(), context.vehicle.c_str(), context.author.c_str());
  HeaderStart start = HeaderStartOf(context.startTime);
  writer->WriteHeader(header, static_cast<uint32_t>(std::min<size_t>(plan.groups.size(), UINT32_MAX)), &start.time);
  writer->WriteHeaderToFile(file);
  Run run{db, *writer, file, context, stateTexts, start.base, channels, selectedCursors, progress};
  bool complete = true;
  try {
    switch (plan.shape) {
      case Plan::kResampled:
        complete = WriteForceRateFromDb(run, plan.rate, plan.reads, plan.cursors, plan.streamed, plan.groups.front());
        break;
      case Plan::kGrouped:
        complete = WriteGroupedMdf(run, plan.reads, plan.groups, channels.size());
        break;
      case Plan::kPerChannel:
        complete = WriteMdf(run, plan.groups);
        break;
    }
  } catch (const ExportFailure& failure) {
    return refuse(failure.what());
  }
  if (!complete) return refuse("stopped");
  if (writer->Failed() || std::ferror(file) != 0) return refuse("write error");
  const int closed = std::fclose(file);
  file = nullptr;
  if (closed != 0) return refuse(std::strerror(errno));
  if (!out.Commit()) return refuse(std::strerror(errno));
  progress.Done();
  return true;
}
