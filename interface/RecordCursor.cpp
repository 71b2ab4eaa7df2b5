// Record stepping and time positioning of an open data file.
//
// Every data table that holds a requested channel has one statement (its
// group in FileInfo::byTable). A group's statement stands on the row held as
// its channels' next row; a step moves next into current and reads one row
// further. All tables of one message carry the same TIME_VAL row by row, so
// a message's groups advance together, and a message group in byMessageId is
// only asked for its time stamps.
//
// Table query: "SELECT TIME_VAL, Signal<a>, Signal<b>, ... FROM <table>"
// [" WHERE TIME_VAL >= ?"]; column 0 is TIME_VAL, column k+1 belongs to the
// group's k-th channel. There is no ORDER BY: the builder writes rows in
// record order, which is time order.

#include <cstring>

#include "interface/ZELDataFileInterface.h"

// ---- CMessageSignals -------------------------------------------------------------

std::string CMessageSignals::GetSignalNames() const {
  std::string names;
  for (const CChannelInfo* ch : channels) {
    names += ", ";
    names += ch->columnName;
  }
  return names;
}

CChannelInfo* CMessageSignals::GetFirstChannel() const {
  for (CChannelInfo* ch : channels) {
    if (ch->id > 0) return ch;
  }
  return nullptr;
}

CChannelInfo* CMessageSignals::GetActiveChannel() const {
  for (CChannelInfo* ch : channels) {
    if (ch->id > 0 && ch->active) return ch;
  }
  return nullptr;
}

// The physical value of a cell, or the marker for NULL. SQLite reads NULL as
// 0.0, so only a zero needs the (comparatively costly) type test.
//
// An unsigned 64-bit value above INT64_MAX is stored as its digits, which
// SQLite turns into a double from their first 19 digits only: one unit in
// the last place off now and then. Such a value is read exactly, so that the
// cursor gives the double the statistics were taken from.
static inline double CellValue(const CDbStmt& stmt, int column, const CChannelInfo& ch) {
  double raw = stmt.GetDouble(column);
  if (raw == 0.0 && stmt.IsNull(column)) return kNoValue;
  constexpr double kAboveInt64 = 9223372036854775808.0;  // 2^63
  uint64_t exact;
  if (raw >= kAboveInt64 && stmt.GetUInt64(column, exact)) raw = static_cast<double>(exact);
  return ch.Scale(raw);
}

void CMessageSignals::ReadRow(double CChannelState::*time, double CChannelState::*value) {
  const double t = stmt.GetDouble(0);
  int column = 1;
  for (CChannelInfo* ch : channels) {
    ch->*time = t;
    ch->*value = CellValue(stmt, column++, *ch);
  }
}

void CMessageSignals::MarkNoNextRow() {
  for (CChannelInfo* ch : channels) {
    ch->nextTime = kNoValue;
    ch->nextValue = kNoValue;
  }
}

// A table that cannot be read where asked stands still at a time taken from
// its message (its first record time when that lies after t, else its last),
// with its values left as they were. It takes part once at that time and
// then counts as ended; the pending value is the current one, so that step
// cannot bring back a value read at some earlier position.
void CMessageSignals::Park(double t) {
  for (CChannelInfo* ch : channels) {
    const double parked = ch->minTime > t ? ch->minTime : ch->maxTime;
    ch->curTime = parked;
    ch->nextTime = parked;
    ch->nextValue = ch->curValue;
  }
}

void CMessageSignals::ShowNoRows() {
  for (CChannelInfo* ch : channels) {
    ch->curTime = kNoValue;
    ch->curValue = kNoValue;
    ch->nextTime = kNoValue;
    ch->nextValue = kNoValue;
  }
}

void CMessageSignals::BuildQuery(sqlite3* db, const std::string& sql, bool bindTime, double t) {
  const bool positioned = stmt.Prepare(db, sql) && (!bindTime || stmt.Bind(t, 1)) && stmt.Step();
  if (!positioned) {
    Park(t);
    return;
  }
  ReadCurrentRow();
  if (stmt.Step()) {
    ReadNextRow();
  } else {
    MarkNoNextRow();
  }
}

void CMessageSignals::BuildStartSql(sqlite3* db) {
  if (channels.empty()) return;
  // Parking at -DBL_MAX chooses every channel's first record time.
  BuildQuery(db, "SELECT TIME_VAL" + GetSignalNames() + " FROM " + channels.front()->tableName, false, -DBL_MAX);
}

void CMessageSignals::BuildSql(double t, sqlite3* db) {
  if (channels.empty()) return;
  BuildQuery(db, "SELECT TIME_VAL" + GetSignalNames() + " FROM " + channels.front()->tableName +
                     " WHERE TIME_VAL >= ?",
             true, t);
}

bool CMessageSignals::GetNextRecord() {
  bool ok = true;
  for (CChannelInfo* ch : channels) {
    if (ch->nextTime != kNoValue) {
      ch->curTime = ch->nextTime;
      ch->curValue = ch->nextValue;
    } else {
      ch->curTime = kNoValue;  // the table has ended; the value stays
      ok = false;
    }
  }
  if (!ok) return false;
  if (stmt.Step()) {
    ReadNextRow();
  } else {
    MarkNoNextRow();
  }
  return true;
}

void CMessageSignals::GetRecordsUpTo(double t) {
  if (channels.empty()) return;
  const CChannelInfo* guide = channels.front();
  // A group whose next row is missing advances once more when t lies past
  // its last row, which marks its channels as ended, and then stops.
  while (guide->id != 0 && guide->ShouldGetNextRecord(t)) GetNextRecord();
}

// ---- CChannelInfo time queries -----------------------------------------------------

namespace {

// The one value of an aggregate over TIME_VAL, with t bound when the SQL has a
// parameter; kNoValue when no row qualifies (SQL NULL) or the table cannot be
// read. Reading NULL as 0 would put time 0 among the real record times.
double TableTime(sqlite3* db, const std::string& sql, const double* t) {
  CDbStmt query;
  if (!query.Prepare(db, sql) || (t != nullptr && !query.Bind(*t, 1)) || !query.Step() || query.IsNull(0)) {
    return kNoValue;
  }
  return query.GetDouble(0);
}

// The record time nearest to t on one side of it (the earliest at or after,
// or the latest at or before). Without a row on that side the table's record
// nearest to it answers: its last when it ends before t, its first when it
// starts after t; kNoValue when it has no row at all.
double NearestRecordTime(sqlite3* db, const std::string& table, double t, bool after) {
  const std::string from = " FROM " + table;
  const std::string sameSide = after ? "SELECT MIN(TIME_VAL)" + from + " WHERE TIME_VAL >= ?"
                                     : "SELECT MAX(TIME_VAL)" + from + " WHERE TIME_VAL <= ?";
  const double near = TableTime(db, sameSide, &t);
  if (near != kNoValue) return near;
  return TableTime(db, (after ? "SELECT MAX(TIME_VAL)" : "SELECT MIN(TIME_VAL)") + from, nullptr);
}

// Messages.MinTime and MaxTime describe the table's rows only when the
// message has some: one without records carries DBL_MAX and -DBL_MAX, which
// would otherwise be answered as record times.
bool HasRecordSpan(const CChannelInfo& ch) { return ch.minTime <= ch.maxTime; }

}  // namespace

double CChannelInfo::GetTimeStampJustAfterOrAt(double t, sqlite3* db) const {
  if (HasRecordSpan(*this) && t > maxTime) return maxTime;
  return NearestRecordTime(db, tableName, t, true);
}

double CChannelInfo::GetTimeStampJustBeforeOrAt(double t, sqlite3* db) const {
  if (HasRecordSpan(*this) && minTime > t) return minTime;
  return NearestRecordTime(db, tableName, t, false);
}

// ---- FileInfo cursor -----------------------------------------------------------------

void FileInfo::FillDataArray() {
  int i = 0;
  for (const CChannelInfo& ch : channels) {
    if (i >= numChannels) break;
    if (ch.id == 0) continue;
    if (absoluteTimes || ch.curTime == kNoValue) {
      timeStamps[i] = ch.curTime;
    } else {
      timeStamps[i] = ch.curTime - startTime;
    }
    values[i] = ch.curValue;
    ++i;
  }
}

double FileInfo::SetCursorsToStart() {
  double first = kNoValue;
  for (auto& [table, group] : byTable) {
    const CChannelInfo* ch = group.GetFirstChannel();
    if (ch == nullptr) continue;
    if (ch->minTime < first) first = ch->minTime;
    group.BuildStartSql(db);
  }
  curTime = first;
  FillDataArray();
  return first;
}

double FileInfo::GetNextRecord() {
  double best = kNoValue;
  for (auto& [id, message] : byMessageId) {
    const CChannelInfo* ch = message.GetActiveChannel();
    if (ch == nullptr) continue;
    const double next = ch->GetNextTimeStamp();
    if (next != kNoValue && next > curTime && next < best) best = next;
  }
  curTime = best;
  // At the end the arrays stay as they are, and every later step answers
  // the marker until the file is positioned anew.
  if (best == kNoValue) return kNoValue;

  for (auto& [table, group] : byTable) group.GetRecordsUpTo(curTime);
  FillDataArray();
  return absoluteTimes ? curTime : curTime - startTime;
}

double FileInfo::GetNextChangedRecord() {
  const size_t bytes = static_cast<size_t>(numChannels) * sizeof(double);
  if (bytes != 0) std::memcpy(prevValues.get(), values, bytes);
  double t;
  do {
    t = GetNextRecord();
  } while (t != kNoValue && (bytes == 0 || std::memcmp(values, prevValues.get(), bytes) == 0));
  return t;
}

double FileInfo::GetNextValidRecord() {
  for (;;) {
    const double t = GetNextRecord();
    if (t == kNoValue) return t;
    bool complete = true;
    for (int i = 0; i < numChannels; ++i) {
      if (values[i] == kNoValue) {
        complete = false;
        break;
      }
    }
    if (complete) return t;
  }
}

double FileInfo::JumpBeforeTimeStamp(double t) {
  double best = -DBL_MAX;
  for (auto& [table, group] : byTable) {
    const CChannelInfo* ch = group.GetFirstChannel();
    if (ch == nullptr) continue;
    const double before = ch->GetTimeStampJustBeforeOrAt(t, db);
    if (before == kNoValue) {
      // A table without rows has nowhere to stand and must not pull the
      // landing time (and every other table) to the end of the data.
      group.ShowNoRows();
      continue;
    }
    if (before > best && group.GetActiveChannel() != nullptr) best = before;
    group.BuildSql(before, db);
  }
  // An active table starts after t: stand where the last of them starts.
  // The recursion ends: every active table has a row at or before best, so
  // the second pass cannot land later than best.
  if (best > t) JumpBeforeTimeStamp(best);
  curTime = best;
  FillDataArray();
  return best;
}

double FileInfo::JumpAfterTimeStamp(double t) {
  double best = kNoValue;
  for (auto& [id, message] : byMessageId) {
    const CChannelInfo* ch = message.GetActiveChannel();
    if (ch == nullptr) continue;
    // A table without rows answers the marker and so never wins.
    const double after = ch->GetTimeStampJustAfterOrAt(t, db);
    if (after < best) best = after;
  }
  JumpBeforeTimeStamp(best);
  curTime = best;
  return best;
}
