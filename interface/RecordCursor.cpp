// Record stepping and time positioning of an open data file.
//
// Every data table that holds a requested channel has one statement (its
// group in FileInfo::byTable). A group's statement stands on the row held as
// its channels' next row; a step moves next into current and reads one row
// further. All tables of one message carry the same TIME_VAL row by row, so
// a message's groups advance together, and a message group in byMessageId is
// only asked for its time stamps.
//
// Table query: "SELECT TIME_VAL, Signal<a>, Signal<b>, ..., rowid FROM
// <table> NOT INDEXED", then " WHERE rowid >= ? ORDER BY rowid" (the start,
// from the smallest row number, and a jump in a table whose times are in
// rowid order: one statement kept for both), " WHERE TIME_VAL >= ?" (a jump
// in another table) or nothing (a table that no row number reaches); column
// 0 is TIME_VAL, column k+1 belongs to the group's k-th channel, and the row
// number after them serves only to name a row in a line. The builder writes
// rows in record order, which is time order, and in rowid order.
//
// Every row query reads the table itself (NOT INDEXED): an index another
// tool added, on TIME_VAL descending or on TIME_VAL and a second column,
// would hand the rows over in its own order, and the group would stand on
// and step to rows the builder did not write next. Rows another tool or a
// damaged disk left out of time order are read as they are stored, as
// ever; the first time that breaks the order (signaldb/TimeOrder.h) is
// said once, as is a table whose row count differs from its Messages row.

#include <cmath>
#include <cstring>
#include <memory>

#include "foundation/LibUtils.h"
#include "interface/ZELDataFileInterface.h"
#include "signaldb/DamageLines.h"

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
  const int type = stmt.Type(0);
  // A time that is no number reads as SQLite makes it one (NULL as 0, text
  // as the number it starts with), as ever; the break is said.
  const double t = stmt.GetDouble(0);
  if (order.FirstBreak(type, t)) NoteTimeBreak();
  ++rowsRead;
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
  stmt.Finalize();
  rowQueryName.clear();
  for (CChannelInfo* ch : channels) {
    ch->curTime = kNoValue;
    ch->curValue = kNoValue;
    ch->nextTime = kNoValue;
    ch->nextValue = kNoValue;
  }
}

std::string CMessageSignals::SelectRows(const std::string& rowNumber) const {
  return "SELECT TIME_VAL" + GetSignalNames() + (rowNumber.empty() ? "" : ", " + rowNumber) + " FROM " +
         channels.front()->tableName + " NOT INDEXED";
}

void CMessageSignals::StartRows(const std::string& rowNumber, bool fromStart) {
  order = signaldb::TimeOrder();
  rowsRead = 0;
  countsRows = fromStart;
  rowColumn = rowNumber.empty() ? -1 : static_cast<int>(channels.size()) + 1;
}

bool CMessageSignals::StepRow() {
  if (stmt.Step()) return true;
  // Rows read from the first to the end, unless a read failed (said as such).
  if (countsRows && stmt.ErrorCode() == SQLITE_OK) NoteRowCount(rowsRead);
  countsRows = false;
  return false;
}

// The first break met for the life of the group; a row is named by its row
// number, so a query without one (a table without rowid) says none.
void CMessageSignals::NoteTimeBreak() {
  if (timeBreakSaid || timeBreak.kind != signaldb::TimeBreak::Kind::kNone || rowColumn < 0) return;
  timeBreak = order.Break();
  timeBreak.row = stmt.GetInt64(rowColumn);
  unsaidDamage = true;
}

void CMessageSignals::NoteRowCount(uint64_t rows) {
  const CChannelInfo* ch = GetFirstChannel();
  if (rowCountSaid || rowCountDiffers || ch == nullptr) return;
  if (ch->messageCount >= 0 && rows == static_cast<uint64_t>(ch->messageCount)) return;
  rowCountDiffers = true;
  tableRows = rows;
  unsaidDamage = true;
}

void CMessageSignals::NoteLookupPass() {
  if (times == nullptr) return;
  const signaldb::CTableTimes::Pass& pass = times->LastPass();
  if (!pass.made) return;
  if (!timeBreakSaid && timeBreak.kind == signaldb::TimeBreak::Kind::kNone &&
      pass.firstBreak.kind != signaldb::TimeBreak::Kind::kNone) {
    timeBreak = pass.firstBreak;
    unsaidDamage = true;
  }
  NoteRowCount(pass.rows);
}

std::vector<std::string> CMessageSignals::TakeDamageLines(const std::string& db) {
  std::vector<std::string> lines;
  const CChannelInfo* ch = GetFirstChannel();
  unsaidDamage = false;
  if (ch == nullptr) return lines;
  if (!timeBreakSaid && timeBreak.kind != signaldb::TimeBreak::Kind::kNone) {
    lines.push_back(signaldb::TimeBreakLine(db, ch->tableName, timeBreak));
    timeBreakSaid = true;
  }
  if (!rowCountSaid && rowCountDiffers) {
    lines.push_back(signaldb::RowCountLine(db, ch->tableName, tableRows, ch->messageCount));
    rowCountSaid = true;
  }
  return lines;
}

// Reads the row the statement stands on as the current one and the row after
// as the next. Rows sharing the current time are passed here, so that the
// group stands on the last row of its time (and shows its values): were the
// next row at the same time, no later step would ever move the group.
void CMessageSignals::StandOnFirstRow(double t) {
  if (!StepRow()) {
    Park(t);
    return;
  }
  ReadCurrentRow();
  bool more = StepRow();
  while (more && stmt.GetDouble(0) == channels.front()->curTime) {
    ReadCurrentRow();
    more = StepRow();
  }
  if (more) {
    ReadNextRow();
  } else {
    MarkNoNextRow();
  }
}

signaldb::CTableTimes& CMessageSignals::Times(sqlite3* db) {
  if (times == nullptr) {
    times = std::make_unique<signaldb::CTableTimes>(db, channels.front()->tableName);
    if (hasFacts) times->Know(facts);
  }
  return *times;
}

void CMessageSignals::Know(const signaldb::TableFacts& known) {
  facts = known;
  hasFacts = true;
  if (times != nullptr) times->Know(facts);
}

const signaldb::TableFacts& CMessageSignals::FactsAt(sqlite3* db, int64_t version) {
  if (!hasFacts || facts.dataVersion != version) {
    signaldb::TableFacts known;
    known.dataVersion = version;
    known.rowNumber = signaldb::RowNumberName(db, channels.front()->tableName);
    Know(known);
  }
  return facts;
}

// A table that no row number reaches (one made WITHOUT ROWID, say) is read
// without it: the number only names a row in a line.
bool CMessageSignals::PrepareRows(sqlite3* db, std::string& rowNumber, const std::string& condition) {
  if (stmt.Prepare(db, SelectRows(rowNumber) + condition)) return true;
  if (rowNumber.empty()) return false;
  rowNumber.clear();
  return stmt.Prepare(db, SelectRows(rowNumber) + condition);
}

bool CMessageSignals::UseRowQuery(sqlite3* db, const std::string& name) {
  if (!rowQueryName.empty() && rowQueryName == name) {
    stmt.Reset();
    return true;
  }
  rowQueryName.clear();
  if (!stmt.Prepare(db, SelectRows(name) + " WHERE " + name + " >= ? ORDER BY " + name)) return false;
  rowQueryName = name;
  return true;
}

CMessageSignals::EndRow CMessageSignals::ReadFirstRow(sqlite3* db, const std::string& rowNumber) {
  EndRow first;
  if (rowNumber.empty() || !UseRowQuery(db, rowNumber) || !stmt.BindInt64(INT64_MIN, 1)) return first;
  const bool row = stmt.Step();
  if (row || stmt.ErrorCode() == SQLITE_OK) {
    first.read = true;
    first.none = !row;
    if (row) {
      first.number = stmt.IsNumber(0);
      // The row number follows the channels' columns.
      first.row = {stmt.GetInt64(static_cast<int>(channels.size()) + 1), stmt.GetDouble(0)};
    }
  }
  stmt.EndRead();
  return first;
}

void CMessageSignals::BuildStartSql(sqlite3* db, int64_t version) {
  if (channels.empty()) return;
  std::string rowNumber = FactsAt(db, version).rowNumber;
  // From the smallest row number, the query by row number reads what a
  // scan reads, in the same order; the jumps then keep it instead of
  // preparing their own.
  if (!rowNumber.empty() && UseRowQuery(db, rowNumber) && stmt.BindInt64(INT64_MIN, 1)) {
    StartRows(rowNumber, true);
    StandOnFirstRow(-DBL_MAX);
    return;
  }
  rowQueryName.clear();
  // Parking at -DBL_MAX chooses every channel's first record time.
  if (!PrepareRows(db, rowNumber, "")) {
    Park(-DBL_MAX);
    return;
  }
  StartRows(rowNumber, true);
  StandOnFirstRow(-DBL_MAX);
}

void CMessageSignals::BuildSql(double t, sqlite3* db) {
  if (channels.empty()) return;
  // Where the table's times are in rowid order the rows are read from the
  // last row of the time found, through the rowid: no scan, and one
  // statement kept for every later jump. The rowid goes by the name the
  // lookups found free of columns; under a name a column has taken since,
  // the kept query would read that column (SQLite prepares it again on the
  // new schema), so it is made anew whenever the name changes.
  int64_t rowid = 0;
  const bool byRowid = Times(db).LastRowOfEarliestFrom(t, rowid);
  // What the lookups' pass met is taken in whatever the positioning finds.
  NoteLookupPass();
  if (byRowid) {
    const std::string& name = times->RowNumber();
    if (UseRowQuery(db, name) && stmt.BindInt64(rowid, 1)) {
      StartRows(name, false);
      StandOnFirstRow(t);
      return;
    }
  }
  rowQueryName.clear();
  // Learnt by the lookup just made.
  std::string rowNumber = times->RowNumber();
  if (!PrepareRows(db, rowNumber, " WHERE TIME_VAL >= ?") || !stmt.Bind(t, 1)) {
    Park(t);
    return;
  }
  StartRows(rowNumber, false);
  StandOnFirstRow(t);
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
  if (StepRow()) {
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

// The record time nearest to t on one side of it (the earliest at or after,
// or the latest at or before). Without a row on that side the table's record
// nearest to it answers: its last when it ends before t, its first when it
// starts after t; kNoValue when it has no row at all or cannot be read (then
// false).
bool NearestRecordTime(signaldb::CTableTimes& times, double t, bool after, double& near) {
  near = kNoValue;
  if (!(after ? times.EarliestFrom(t, false, near) : times.LatestUpTo(t, near))) {
    near = kNoValue;
    return false;
  }
  if (near != kNoValue) return true;
  if (!(after ? times.Last(near) : times.First(near))) {
    near = kNoValue;
    return false;
  }
  return true;
}

// Messages.MinTime and MaxTime describe the table's rows only when the
// message has some: one without records carries DBL_MAX and -DBL_MAX, which
// would otherwise be answered as record times.
bool HasRecordSpan(const CChannelInfo& ch) { return ch.minTime <= ch.maxTime; }

}  // namespace

bool CChannelInfo::GetTimeStampJustAfterOrAt(double t, signaldb::CTableTimes& times, double& time) const {
  if (HasRecordSpan(*this) && t > maxTime) {
    time = maxTime;
    return true;
  }
  return NearestRecordTime(times, t, true, time);
}

bool CChannelInfo::GetTimeStampJustBeforeOrAt(double t, signaldb::CTableTimes& times, double& time) const {
  if (HasRecordSpan(*this) && minTime > t) {
    time = minTime;
    return true;
  }
  return NearestRecordTime(times, t, false, time);
}

// ---- FileInfo cursor -----------------------------------------------------------------

void FileInfo::SayUnsaidDamage(CMessageSignals& group) {
  for (const std::string& line : group.TakeDamageLines(mbstring(dbPath.c_str()))) DebugOutput(line.c_str());
}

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

void FileInfo::StandNowhere() {
  for (auto& [table, group] : byTable) {
    if (group.GetFirstChannel() != nullptr) group.ShowNoRows();
  }
}

double FileInfo::SetCursorsToStart() {
  const CReadPicture picture(*this);
  // The answer is the earliest first record time, known without a read,
  // also where the tables cannot be read. It is taken once the picture has
  // brought the bounds to another connection's last commit: taken before,
  // it would name the first record of the state before that commit, while
  // the tables stand on the first records after it, and the steps that
  // follow would pass over every record before the old first time.
  double first = kNoValue;
  for (auto& [table, group] : byTable) {
    const CChannelInfo* ch = group.GetFirstChannel();
    if (ch != nullptr && ch->minTime < first) first = ch->minTime;
  }
  if (!picture.ok()) {
    // As a jump that cannot look anything up (the picture said why): were
    // the tables parked instead, their values would be those of the old
    // position, and their statements would read on from there.
    StandNowhere();
    curTime = first;
    FillDataArray();
    return first;
  }
  for (auto& [table, group] : byTable) {
    if (group.GetFirstChannel() == nullptr) continue;
    group.BuildStartSql(db, pictureVersion);
    SayReadFailure(group.stmt);
    SayDamage(group);
  }
  curTime = first;
  FillDataArray();
  return first;
}

double FileInfo::GetNextRecord() {
  if (RefusedAfterFork()) return kNoValue;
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

  for (auto& [table, group] : byTable) {
    group.GetRecordsUpTo(curTime);
    // A table that could not be read on shows as ended; the line says it
    // did not end.
    SayReadFailure(group.stmt);
    SayDamage(group);
  }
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
  const CReadPicture picture(*this);
  if (!picture.ok()) {
    // Nothing can be looked up: every table stands as one that cannot be
    // read, and the picture said why.
    StandNowhere();
    curTime = -DBL_MAX;
    FillDataArray();
    return curTime;
  }
  return JumpBeforeInPicture(t);
}

double FileInfo::JumpBeforeInPicture(double t) {
  double best = -DBL_MAX;
  // Every table is looked up before any is positioned: a positioned table's
  // statement keeps a cursor open, and SQLite walks every open cursor each
  // time it opens another, so lookups among thousands of positioned tables
  // would cost the square of the tables.
  std::vector<std::pair<CMessageSignals*, double>> landings;
  for (auto& [table, group] : byTable) {
    const CChannelInfo* ch = group.GetFirstChannel();
    if (ch == nullptr) continue;
    signaldb::CTableTimes& times = group.Times(db);
    double before = kNoValue;
    if (!ch->GetTimeStampJustBeforeOrAt(t, times, before)) SayReadFailure(times.ErrorCode(), times.ErrorText());
    if (before == kNoValue) {
      // A table without rows has nowhere to stand and must not pull the
      // landing time (and every other table) to the end of the data.
      group.ShowNoRows();
      group.NoteLookupPass();
      SayDamage(group);
      continue;
    }
    if (before > best && group.GetActiveChannel() != nullptr) best = before;
    landings.emplace_back(&group, before);
  }
  for (const auto& [group, before] : landings) {
    group->BuildSql(before, db);
    SayReadFailure(group->stmt);
    SayDamage(*group);
  }
  // An active table starts after t: stand where the last of them starts.
  // The recursion ends: every active table has a row at or before best, so
  // the second pass cannot land later than best.
  if (best > t) JumpBeforeInPicture(best);
  curTime = best;
  FillDataArray();
  return best;
}

double FileInfo::JumpAfterTimeStamp(double t) {
  const CReadPicture picture(*this);
  double best = kNoValue;
  // Without a picture nothing can be looked up; the jump below then shows
  // every table as one that cannot be read.
  for (auto& [id, message] : byMessageId) {
    const CChannelInfo* ch = picture.ok() ? message.GetActiveChannel() : nullptr;
    if (ch == nullptr) continue;
    // A table without rows answers the marker and so never wins.
    signaldb::CTableTimes& times = byTable.at(ch->tableName).Times(db);
    double after = kNoValue;
    if (!ch->GetTimeStampJustAfterOrAt(t, times, after)) SayReadFailure(times.ErrorCode(), times.ErrorText());
    if (after < best) best = after;
  }
  JumpBeforeTimeStamp(best);
  curTime = best;
  return best;
}
