#include "signaldb/ExportSampler.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "foundation/CppSQLite3U.h"
#include "foundation/LibUtils.h"
#include "signaldb/ExportDescriptions.h"
#include "signaldb/SignalDbSchema.h"

namespace dbexport {

namespace {

// What one pass over a message's times tells the resampling: the first and
// last of its times, the span its finite times cover, and whether the rows
// can be streamed (every time a number, none falling in row order). A row
// at +inf is never reached by a sample, and one at -inf is before them all:
// neither may stretch the span to no end.
struct TimeScan {
  double first = kNoValue;
  double last = -kNoValue;
  double spanFirst = kNoValue;
  double spanLast = -kNoValue;
  bool ordered = true;
};

// The statement over table's times and row numbers; in row order when
// inRowOrder, else in the order SQLite finds cheapest.
CppSQLite3Query TimesOf(CppSQLite3DB& db, const std::wstring& table, const RowNumber& rowNumber, bool inRowOrder) {
  return db.execQuery((L"SELECT TIME_VAL, " + rowNumber.column + L" FROM " + table + rowNumber.afterTable +
                       (inRowOrder ? rowNumber.order : std::wstring()))
                          .c_str());
}

// Says the first break of table's times in row order, where the scan read
// them in another order (an index's, which sorts them): one more pass, which
// ends at the break. Only a table whose times do break comes here.
void SayFirstBreak(CppSQLite3DB& db, const std::wstring& table, const RowNumber& rowNumber, DamageReport& damage) {
  CppSQLite3Query q = TimesOf(db, table, rowNumber, true);
  signaldb::TimeOrder order;
  sqlite3_stmt* stmt = q.statement();
  for (; !q.eof(); q.nextRow()) {
    if (order.FirstBreak(stmt, 0)) {
      damage.SayBreak(Utf8FromWide(table), sqlite3_column_int64(stmt, 1), order);
      return;
    }
  }
}

TimeScan ScanTimesOf(CppSQLite3DB& db, const std::wstring& table, const CArbitration& arb, DamageReport& damage) {
  // SQLite reads these from the TIME_VAL index where there is one (sorted by
  // time, a fraction of the table's pages), else from the table in row
  // order. Either way the rows stand in time order exactly when, in the
  // order they come, both the times and the row numbers rise: whatever
  // order SQLite picks, the answer never wrongly says streamable.
  const RowNumber rowNumber = RowNumberOf(db, table);
  CppSQLite3Query q = TimesOf(db, table, rowNumber, false);
  TimeScan scan;
  double previous = -kNoValue;
  long long previousRow = INT64_MIN;
  // Whether the rows came in row order, and the first break of their times.
  uint64_t rows = 0;
  long long lastRow = INT64_MIN;
  bool inRowOrder = true;
  signaldb::TimeOrder order;
  long long breakRow = 0;
  // On the bare statement: this runs for every row of the message.
  sqlite3_stmt* stmt = q.statement();
  for (; !q.eof(); q.nextRow()) {
    ++rows;
    const long long row = sqlite3_column_int64(stmt, 1);
    if (row <= lastRow) inRowOrder = false;
    lastRow = row;
    // The type first: reading the value may convert it.
    const int type = sqlite3_column_type(stmt, 0);
    const bool number = type == SQLITE_FLOAT || type == SQLITE_INTEGER;
    const double t = number ? sqlite3_column_double(stmt, 0) : 0.0;
    if (order.FirstBreak(type, t)) breakRow = row;
    if (!number) {
      // A lookup by time never finds such a row; a stream would take it.
      scan.ordered = false;
      continue;
    }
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
  // Rows out of row order came sorted by an index that the rows' own order
  // does not follow: their times break somewhere.
  if (!inRowOrder) {
    SayFirstBreak(db, table, rowNumber, damage);
  } else if (order.Broken()) {
    damage.SayBreak(Utf8FromWide(table), breakRow, order);
  }
  damage.RowsCounted(Utf8FromWide(table), rows, static_cast<int64_t>(arb.MessageCount));
  return scan;
}

TimeScan ScanTimes(CppSQLite3DB& db, const CArbitration& arb, DamageReport& damage) {
  const std::wstring table = Sql(L"MessageData%04d", arb.MessageId());
  return ReadingTable(table, [&] { return ScanTimesOf(db, table, arb, damage); });
}

// The records the resampling writes, the gap rule applied; counting stops
// past limit.
uint64_t CountSamples(CppSQLite3DB& db, Resampling& plan, uint64_t limit) {
  if (plan.rate.gap <= 0.0) return static_cast<uint64_t>(plan.rate.samples);
  std::vector<Sampler> samplers = MakeSamplers(db, plan, false);
  return ForEachSample(plan.rate, samplers, [limit](double, uint64_t done) { return done <= limit; }, nullptr);
}

}  // namespace

bool PlanResampled(CppSQLite3DB& db, const std::vector<CDbChannel>& channels, int32_t mask, int forceRateMs,
                   double gap, bool byLookup, uint64_t countLimit, DamageReport& damage, Resampling& plan) {
  plan.rate = {forceRateMs / 1000.0, 0.0, 0, gap};
  // Messages in channel order, as their first channels stand. The rows' own
  // span: MinTime and MaxTime are only what some tool wrote.
  double first = kNoValue, last = -kNoValue;
  for (const CDbChannel& ch : channels) {
    if (!ch.IsFirstForMessage()) continue;
    CArbitration& arb = *ch.GetArb();
    const TimeScan scan = ScanTimes(db, arb, damage);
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
  plan.recordBytes = 8;
  for (const CDbChannel& ch : channels) plan.recordBytes += FormOf(ch.Signal()).bits / 8;
  plan.records = CountSamples(db, plan, countLimit);
  return true;
}

Sampler::Sampler(CppSQLite3DB& db, MessageRead& read, CArbDbInfo* cursor, bool streamed, bool values)
    : m_db(db),
      m_read(read),
      m_cursor(cursor),
      m_streamed(streamed),
      m_values(values),
      m_table(Sql(L"MessageData%04d", read.arb->MessageId())) {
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
      m_lookupTables.push_back(TableOfSelect(sql));
      m_lookups.push_back(ReadingTable(m_lookupTables.back(), [&] {
        return db.compileStatement(InRowOrder(db, sql, L" WHERE TIME_VAL = ?").c_str());
      }));
    }
  }
  cursor->ResetTimestamps();
}

double Sampler::Seek(double t, uint8_t* record, bool first) {
  const CArbitration& arb = *m_read.arb;
  if (!m_streamed) {
    if (first && m_values) m_cursor->GetFirstRecord(m_db);
    double v = ReadingTable(m_table, [&] { return m_cursor->GetNearestTimestamp(m_db, t); });
    const double next = m_cursor->GetNextTimestamp();
    if (!m_values) return next;
    if (!arb.IsTimeValid(t)) {
      v = arb.GetFirstTimeStamp();
    } else if (!arb.IsTimeInRange(t)) {
      v = arb.GetLastTimeStamp();
    }
    for (size_t i = 0; i < m_lookups.size(); ++i) {
      ReadingTable(m_lookupTables[i], [&] {
        m_lookups[i].bind(1, v);
        CppSQLite3Query q = m_lookups[i].execQuery();
        if (!q.eof()) {
          for (const Column& c : m_read.columns) {
            if (c.select == static_cast<int>(i)) PutValue(record + c.offset, c, q);
          }
        }
        m_lookups[i].reset();
      });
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
  return m_rows->AtRow() ? m_rows->Time() : kNoValue;
}

// The current row starts a new time: its values go into the record.
void Sampler::Take(uint8_t* record) {
  m_taken = true;
  m_groupTime = m_rows->Time();
  if (m_values) {
    if (!m_rows->Aligned()) FailData("the data tables of a message hold different numbers of rows");
    for (const Column& c : m_read.columns) PutValue(record + c.offset, c, m_rows->Query(c.select));
  }
  m_rows->Next();
}

std::vector<Sampler> MakeSamplers(CppSQLite3DB& db, Resampling& plan, bool values) {
  std::vector<Sampler> samplers;
  samplers.reserve(plan.reads.size());
  for (size_t m = 0; m < plan.reads.size(); ++m) {
    samplers.emplace_back(db, plan.reads[m], plan.cursors[m], plan.streamed[m], values);
  }
  return samplers;
}

}  // namespace dbexport

using namespace dbexport;

// ---- A message's time lookups ----------------------------------------------------

double CArbDbInfo::GetNearestTimestamp(CppSQLite3DB& db, double t) {
  if (m_nearest != kNoValue && (m_next == kNoValue || (t >= m_nearest && t < m_next))) return m_nearest;
  if (m_next != kNoValue && t < m_next) return m_nearest;
  // A database opened read-only has no TIME_VAL index to make these cheap;
  // the table's own lookups are, where its times stand in rowid order.
  if (m_times == nullptr) {
    m_times = std::make_unique<signaldb::CTableTimes>(db.handle(), signaldb::DataTableName(m_arb->MessageId(), 1),
                                                      signaldb::CTableTimes::Picture::kFixed);
  }
  auto failed = [this] {
    return CppSQLite3Exception(m_times->ErrorCode(), widestring(m_times->ErrorText().c_str()).c_str());
  };
  if (!m_times->EarliestFrom(t, true, m_next)) throw failed();
  if (t >= m_arb->GetFirstTimeStamp()) {
    double nearest = kNoValue;
    if (!m_times->LatestUpTo(t, nearest)) throw failed();
    if (nearest != kNoValue) m_nearest = nearest;
    if (!m_arb->Signals().empty()) m_arb->SetValue(0, 0, m_nearest);
  }
  return m_nearest;
}

double CArbDbInfo::GetFirstRecord(CppSQLite3DB& db) {
  m_rows = 0;
  auto& signals = m_arb->Signals();
  std::vector<int> entries;
  for (size_t k = 1; k < signals.size(); ++k) entries.push_back(static_cast<int>(k));
  const MessageRead read = ReadOfEntries(*m_arb, entries);
  for (size_t t = 0; t < read.selects.size(); ++t) {
    const bool first = t == 0;
    std::wstring sql = read.selects[t];
    // The raw bytes follow the first table's signals.
    int bytesColumn = 1;
    if (first && CArbitration::m_bUseMessageBytes) {
      for (const Column& c : read.columns) bytesColumn += c.select == 0 ? 1 : 0;
      sql.insert(sql.rfind(L" FROM "), L", BLOB");
    }
    sql += Sql(L" LIMIT %d", CArbitration::kCacheSlots);
    ReadingTable(TableOfSelect(read.selects[t]), [&] {
      CppSQLite3Query q = db.execQuery(sql.c_str());
      for (int r = 0; !q.eof() && r < CArbitration::kCacheSlots; ++r, q.nextRow()) {
        ++m_rows;
        if (first) m_arb->SetValue(r, 0, q.fieldIsNull(0) ? kNoValue : q.getFloatField(0));
        for (const Column& c : read.columns) {
          if (c.select != static_cast<int>(t)) continue;
          if (c.signal->IsFloatingPoint()) {
            m_arb->SetValue(r, c.entry, q.fieldIsNull(c.column) ? kNoValue : q.getFloatField(c.column));
          } else {
            uint64_t exact = 0;
            const bool digits = q.fieldDataType(c.column) == SQLITE_TEXT && q.getUInt64Field(c.column, exact);
            m_arb->SetValue(r, c.entry, digits ? exact : static_cast<uint64_t>(q.getInt64Field(c.column)));
          }
        }
        if (first && CArbitration::m_bUseMessageBytes) {
          int length = 0;
          const unsigned char* bytes = q.getBlobField(bytesColumn, length);
          if (bytes != nullptr) m_arb->messageBytes.insert(m_arb->messageBytes.end(), bytes, bytes + length);
        }
      }
    });
  }
  return m_arb->GetTimeStamp();
}

