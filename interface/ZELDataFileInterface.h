#pragma once
// Sequential reading of signal databases.
//
// An open data file (FileInfo) is a signal database opened read-only together
// with the channels a channel script asked for. Each data table that holds a
// requested channel gets one live statement (a CMessageSignals group in
// FileInfo::byTable); stepping advances those statements in time order and
// rewrites the value and time-stamp arrays in place. Callers outside C++ know
// an open data file only by the address of its value array, which the
// registry mapFiles maps back to the FileInfo.
//
// Inside the model every time is absolute: seconds since 2007-01-01 00:00:00
// UTC, as stored in TIME_VAL. The relative base (seconds since startTime) only
// changes what is written into the time-stamp array and what a step answers.
//
// Text is narrow throughout (names, glob patterns, SQL); only database paths
// and script arguments arrive wide, and are narrowed where a file is opened.

#include <stddef.h> /* wchar_t, for C callers */

#ifndef TLB_EXPORT
#define TLB_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#include <sqlite3.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/CppSQLite3U.h"
#include "signaldb/SchemaCheck.h"
#include "signaldb/TableTimes.h"

// Stands for a missing value, the end of the data, or an array that belongs
// to no open data file.
inline constexpr double kNoValue = DBL_MAX;

// Holder of one prepared statement, narrow SQL. Not shared: preparing again
// or destroying the holder finalizes the statement it holds.
class CDbStmt {
 public:
  CDbStmt() = default;
  ~CDbStmt() { Finalize(); }
  CDbStmt(const CDbStmt&) = delete;
  CDbStmt& operator=(const CDbStmt&) = delete;

  // Finalizes any previous statement and prepares sql; true on SQLITE_OK.
  [[nodiscard]] bool Prepare(sqlite3* db, const std::string& sql);
  // True when a row is available; false at the end and on every error
  // (ErrorCode tells the two apart). Once it has answered false it keeps
  // doing so (no silent restart of the query) until the next Prepare or
  // Reset.
  [[nodiscard]] bool Step();
  // Columns are 0-based. REQUIRES: the last Step answered true.
  [[nodiscard]] int GetInt(int column) const { return sqlite3_column_int(stmt_, column); }
  [[nodiscard]] int64_t GetInt64(int column) const { return sqlite3_column_int64(stmt_, column); }
  [[nodiscard]] double GetDouble(int column) const { return sqlite3_column_double(stmt_, column); }
  // Empty text for SQL NULL.
  [[nodiscard]] std::string GetText(int column) const;
  [[nodiscard]] bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // SQLite's type of the cell (SQLITE_INTEGER ... SQLITE_NULL); ask before
  // reading the value, which may convert it.
  [[nodiscard]] int Type(int column) const { return sqlite3_column_type(stmt_, column); }
  // Whether the cell holds an integer or a real (not NULL, text or a blob).
  [[nodiscard]] bool IsNumber(int column) const {
    const int type = sqlite3_column_type(stmt_, column);
    return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
  }
  // The exact value of a cell of an unsigned 64-bit column (ReadUInt64Cell);
  // false when the cell holds none.
  [[nodiscard]] bool GetUInt64(int column, uint64_t& value) const { return ReadUInt64Cell(stmt_, column, value); }
  // An identifier cell (signaldb::ReadIdentifier): false, with held saying
  // what the cell holds, for anything but a whole number from 1 to max.
  [[nodiscard]] bool GetIdentifier(int column, long long max, long long& id, std::string& held) const {
    return signaldb::ReadIdentifier(stmt_, column, max, id, held);
  }
  // The key by which a name cell is compared with a script's names
  // (signaldb::NameKeys); false for a cell that equals no name.
  [[nodiscard]] bool GetNameKey(const signaldb::NameKeys& keys, int column, std::string& key) const {
    return keys.OfCell(stmt_, column, key);
  }
  // Parameter indices are 1-based; true on SQLITE_OK.
  [[nodiscard]] bool Bind(double value, int index);
  [[nodiscard]] bool BindText(const std::string& value, int index);
  [[nodiscard]] bool BindInt64(int64_t value, int index);
  // Back to before the first Step, bindings kept, for running it again.
  void Reset();
  // Drops the read a statement standing inside its rows holds, without
  // arming it again: it answers no further row (and keeps any failure)
  // until the next Prepare or Reset.
  void EndRead();
  void Finalize();
  [[nodiscard]] bool IsPrepared() const { return stmt_ != nullptr; }

  // SQLite's extended result code and message of the last Prepare, Bind or
  // Step that failed; SQLITE_OK while none has (the end of a table is no
  // failure). Prepare, Reset and Finalize start afresh.
  [[nodiscard]] int ErrorCode() const { return error_; }
  [[nodiscard]] const std::string& ErrorText() const { return errorText_; }
  // True once for each failure: whoever says it takes it, so that a
  // statement that stays failed is reported one time.
  [[nodiscard]] bool TakeUnsaidError() {
    if (error_ == SQLITE_OK || said_) return false;
    said_ = true;
    return true;
  }

 private:
  // Keeps the failure of the call that answered rc on db.
  bool Failed(sqlite3* db, int rc);
  void ClearError();

  sqlite3_stmt* stmt_ = nullptr;  // owned
  bool done_ = false;
  int error_ = SQLITE_OK;
  bool said_ = false;
  std::string errorText_;
};

// Whether a script's message or network pattern accepts a name found in a
// database or an MDF file: by the glob rules, or because it is that very
// name. Names written out by validation are read back as patterns, and one
// holding glob characters ("ECU[1]") must still find its own message.
[[nodiscard]] bool MatchName(const std::string& pattern, const std::string& name);

// One alias candidate of an alias script: an exact channel name and glob
// patterns for its message and network.
struct CChannelDefinition {
  std::string channelName;
  std::string network;
  std::string message;
  std::string units;
};

// Cursor state of one channel: the row whose value is current and the row
// read ahead. Times are absolute; kNoValue as curTime means the channel's
// table has ended, as nextTime that no further row exists, as a value that
// the cell was NULL (or nothing has been read yet).
class CChannelState {
 public:
  double curTime = kNoValue;
  double curValue = kNoValue;
  double nextTime = kNoValue;
  double nextValue = kNoValue;
  bool active = true;

  // Whether the channel's table must advance to reach time t. A table
  // without a further row advances (and so shows that it has ended) only
  // once t has moved past its last row: the step that reaches the last row
  // still shows that row's own time stamp.
  [[nodiscard]] bool ShouldGetNextRecord(double t) const {
    if (curTime == kNoValue) return false;
    if (nextTime == kNoValue) return t > curTime;
    return t >= nextTime;
  }
  [[nodiscard]] double GetNextTimeStamp() const { return nextTime; }
};

// One requested channel and, once resolved, where it lives in the database.
class CChannelInfo : public CChannelState {
 public:
  CChannelInfo(std::string name_, std::string message_, std::string network_)
      : name(std::move(name_)), network(std::move(network_)), message(std::move(message_)) {}

  std::string name;
  std::string units;
  std::string arbId;
  std::string signalType;
  std::string network;  // glob pattern until resolved through aliases (exactNames)
  std::string message;  // glob pattern until resolved through aliases (exactNames)
  std::string daqRate;
  std::string tableName;
  std::string columnName;
  std::string nameInScript;
  int64_t id = 0;  // Channels.ID; 0 = not resolved
  int decimals = -1;
  int messageId = 0;
  int messageChannel = 0;
  int bitLength = 0;
  int64_t messageCount = 0;  // Messages.MessageCount: the rows each of the message's tables should hold
  double slope = 1.0;
  double offset = 0.0;
  double minTime = 0.0;
  double maxTime = 0.0;
  double minVal = 0.0;
  double maxVal = 0.0;
  std::vector<CChannelDefinition> aliases;
  // Database rows that the last LoadDbChannels matched; only a channel with
  // exactly one row owns the array slot at its script position.
  int matchedRows = 0;
  // Set by resolution through aliases: message and network are then the
  // names of the row it chose, and match only rows of exactly those names,
  // not as patterns (a message "Engine*" must not take "EngineX1").
  bool exactNames = false;

  [[nodiscard]] double Scale(double raw) const { return slope * raw + offset; }

  // Whether a database row of this network and message matches the
  // channel's patterns (MatchName). A message pattern starting with "Group"
  // (the name a data file without message names gets) accepts every message
  // as long as no network pattern is given. With exactNames the row must
  // carry exactly the channel's message and network.
  [[nodiscard]] bool DoesChannelMatch(const std::string& rowNetwork, const std::string& rowMessage) const;

  // Latest record time of the channel's table (whose times are given) at or
  // before t, or its first record time when the table starts after t.
  // kNoValue when the table has no row at all or cannot be read: such a
  // table offers no time to land on. False when it cannot be read (times
  // then says why).
  [[nodiscard]] bool GetTimeStampJustBeforeOrAt(double t, signaldb::CTableTimes& times, double& time) const;
  // Earliest record time at or after t, or the last record time when the
  // table ends before t; kNoValue and false as above.
  [[nodiscard]] bool GetTimeStampJustAfterOrAt(double t, signaldb::CTableTimes& times, double& time) const;
};

// Channels read by one statement: the channels of one data table (or, in
// FileInfo::byMessageId, of one message, consulted for time stamps only).
class CMessageSignals {
 public:
  CMessageSignals() = default;
  CMessageSignals(const CMessageSignals&) = delete;
  CMessageSignals& operator=(const CMessageSignals&) = delete;

  CDbStmt stmt;
  std::vector<CChannelInfo*> channels;  // borrowed: elements of the owning FileInfo::channels

  void AddChannel(CChannelInfo* channel) { channels.push_back(channel); }
  // ", Signal3, Signal7" for channels in the columns Signal3 and Signal7.
  [[nodiscard]] std::string GetSignalNames() const;
  // First channel with a positive id / first such channel that is active.
  [[nodiscard]] CChannelInfo* GetFirstChannel() const;
  [[nodiscard]] CChannelInfo* GetActiveChannel() const;

  // Position on the first time of the table; version is the data version
  // of the picture it runs in.
  void BuildStartSql(sqlite3* db, int64_t version);
  // Position on the first time at or after t. Either way the group stands on
  // the last row of that time.
  void BuildSql(double t, sqlite3* db);
  // Time lookups in the group's table, made on first use.
  signaldb::CTableTimes& Times(sqlite3* db);
  // What was read of the group's table in a picture (signaldb::TableFacts):
  // the row queries and the lookups take it while the database stays at its
  // data version, instead of reading it again per table.
  void Know(const signaldb::TableFacts& known);
  // The facts at data version version: those known, or, after another
  // connection's commit, the row number's name read anew (and nothing more).
  [[nodiscard]] const signaldb::TableFacts& FactsAt(sqlite3* db, int64_t version);
  // A row at one end of the table in row-number order.
  struct EndRow {
    bool read = false;    // false: it could not be read
    bool none = false;    // the table has no rows
    bool number = false;  // TIME_VAL holds a number
    signaldb::RowTime row;
  };
  // The first row, through the query by row number rowNumber that the start
  // keeps (so that the start prepares none); stmt holds no read afterwards.
  // Where that query fails, nothing is said: the start meets it again.
  [[nodiscard]] EndRow ReadFirstRow(sqlite3* db, const std::string& rowNumber);
  // For a table with no row to stand on: every channel shows the marker as
  // value and time stamp and never asks to advance. The statement is
  // dropped, and with it any read it held.
  void ShowNoRows();
  // Parks every channel at t's side of its message's records (see Park):
  // for a table that cannot be read where asked.
  void Park(double t);
  // Move the read-ahead row into the current one and read the following row.
  // False when the table had already run out of rows.
  bool GetNextRecord();
  // Advance while the group's next row lies at or before t.
  void GetRecordsUpTo(double t);

  // Whether the group's reads met rows the builder never writes that no
  // line has said yet: a time that breaks the order (signaldb/TimeOrder.h;
  // met by a step, or by the pass of the lookups), or a row count that
  // differs from Messages.MessageCount (counted by steps that read the table
  // from its first row to its end, or by that pass). A flag: asked at every
  // step.
  [[nodiscard]] bool HasUnsaidDamage() const { return unsaidDamage; }
  // The lines for it (signaldb/DamageLines.h), naming the database db. Each
  // kind is said once for the life of the group, whichever read met it.
  [[nodiscard]] std::vector<std::string> TakeDamageLines(const std::string& db);
  // Takes in what the last pass of the group's lookups over its table met
  // (CTableTimes::LastPass); positioning does so itself.
  void NoteLookupPass();

 private:
  // Reads the statement's row into the current (curTime, curValue) or the
  // read-ahead (nextTime, nextValue) state of every channel.
  void ReadRow(double CChannelState::*time, double CChannelState::*value);
  void ReadCurrentRow() { ReadRow(&CChannelState::curTime, &CChannelState::curValue); }
  void ReadNextRow() { ReadRow(&CChannelState::nextTime, &CChannelState::nextValue); }
  void MarkNoNextRow();
  void StandOnFirstRow(double t);
  // The SELECT list of the row queries: TIME_VAL, the channels' columns and,
  // when rowNumber names it, the row number (for the lines; see rowColumn).
  [[nodiscard]] std::string SelectRows(const std::string& rowNumber) const;
  // Before the first step of a newly started row query; fromStart when it
  // reads the whole table from its first row.
  void StartRows(const std::string& rowNumber, bool fromStart);
  // stmt.Step, noting the row count where the rows were read from the start
  // to the end.
  [[nodiscard]] bool StepRow();
  // Prepares the row query SelectRows(rowNumber) + condition; rowNumber is
  // cleared when only a query without it can be prepared.
  [[nodiscard]] bool PrepareRows(sqlite3* db, std::string& rowNumber, const std::string& condition);
  // Makes stmt the query of the rows from a row number on, in row-number
  // order, under the name given (prepared anew only when stmt holds another
  // query); its parameter is left to bind. False when it cannot be prepared.
  [[nodiscard]] bool UseRowQuery(sqlite3* db, const std::string& name);
  void NoteTimeBreak();
  void NoteRowCount(uint64_t rows);

  std::unique_ptr<signaldb::CTableTimes> times;
  signaldb::TableFacts facts;  // valid where hasFacts, at facts.dataVersion
  bool hasFacts = false;
  // The row number's name in the query by rowid that stmt holds, ready to
  // run again; empty while stmt holds another query.
  std::string rowQueryName;

  // What stmt's rows showed so far: their times, and the rows read.
  signaldb::TimeOrder order;
  uint64_t rowsRead = 0;
  bool countsRows = false;  // stmt reads the table from its first row, unfiltered
  int rowColumn = -1;       // stmt's column holding the row number; -1 for none
  // Damage met and the lines said of it.
  bool unsaidDamage = false;
  signaldb::TimeBreak timeBreak;  // the group's first; kNone until one is met
  bool timeBreakSaid = false;
  bool rowCountDiffers = false;
  uint64_t tableRows = 0;  // when rowCountDiffers
  bool rowCountSaid = false;
};

// The value and time-stamp arrays of an open data file, in one block that can
// be shared: a Python array viewing them keeps the block alive after the data
// file is closed, so it never reads freed memory and its address cannot come
// back as the handle of a later open data file.
struct DataArrays {
  explicit DataArrays(size_t count) : values(count, kNoValue), timeStamps(count, kNoValue) {}
  std::vector<double> values;
  std::vector<double> timeStamps;
};

// One open data file.
class FileInfo {
 public:
  FileInfo() = default;
  ~FileInfo();
  FileInfo(const FileInfo&) = delete;
  FileInfo& operator=(const FileInfo&) = delete;

  bool absoluteTimes = true;
  double curTime = kNoValue;
  double* values = nullptr;      // borrowed from arrays
  double* timeStamps = nullptr;  // borrowed from arrays
  std::unique_ptr<double[]> prevValues;
  int numChannels = 0;
  std::map<int, CMessageSignals> byMessageId;
  std::map<std::string, CMessageSignals> byTable;  // these groups hold the live statements
  // The requested channels in script order. The groups point into it: it must
  // not be resized while groups exist.
  std::vector<CChannelInfo> channels;
  double startTime = kNoValue;
  double endTime = -DBL_MAX;
  sqlite3* db = nullptr;  // owned
  std::wstring dbPath;
  // Calls of the C functions on this registered file that have not ended
  // (at most one: a call on a file another call is in answers at once). A
  // file whose call is stranded is left unclosed: its connection is in the
  // middle of that call.
  std::atomic<int> callsInFlight{0};

  // Resolve the channel script's channels against the database: the number
  // of matching channel rows, or -2 when the database cannot be opened or
  // queried.
  [[nodiscard]] int LoadDbChannels(const wchar_t* path);
  // LoadDbChannels, answering whether every script channel matched exactly
  // one row. The row count alone can balance a missing channel against one
  // found in two messages; then array slots would no longer follow the
  // script. Whoever reads values by script position must resolve with this.
  [[nodiscard]] bool ResolveEveryChannel(const wchar_t* path);
  // Resolve alias-script channels through their candidates: the number of
  // channels resolved, or -2 as above. Builds no groups.
  [[nodiscard]] int LoadChannelsFromAliases(const wchar_t* path);

  // (Re)allocates the arrays for numChannels channels; none when it is 0.
  void AllocPointers();
  [[nodiscard]] double* GetDataPtr() const { return values; }
  [[nodiscard]] double* GetTsPtr() const { return timeStamps; }
  // A share of the array block, for owners that outlive this FileInfo.
  [[nodiscard]] std::shared_ptr<DataArrays> ShareArrays() const { return arrays; }

  // mask: one '0' or '1' per script channel.
  [[nodiscard]] bool SetActiveMask(const std::string& mask);
  void SetAbsoluteTimeStamps(bool absolute) { absoluteTimes = absolute; }
  // Finalizes the statements and closes the database; false (after printing
  // SQLite's error text) when the close fails.
  bool Close();
  // Whether this process is a forked child of the one that opened the
  // database: the connection would read without locks of its own
  // (foundation/ForkedChild.h), so every use but Close is refused, the
  // first time with the line that says why. An atomic load otherwise.
  [[nodiscard]] bool RefusedAfterFork();

  // Says one line for a read of the database that failed for any other
  // reason than the end of the data: SQLite's code name, " error from: ",
  // the database path and SQLite's message in parentheses. The answers stay
  // what they would be without the rows that could not be read; the line
  // tells the caller they are incomplete. Inside a picture, and inside a
  // call (BeginCall), a line is said once: a failure met again in the same
  // call (by the closing COMMIT, a second look at the same table, the jump
  // to each of a data file's hits) is not said again.
  void SayReadFailure(int code, const std::string& text);
  // The statement's failure, if it has one not yet said.
  void SayReadFailure(CDbStmt& stmt) {
    if (stmt.TakeUnsaidError()) SayReadFailure(stmt.ErrorCode(), stmt.ErrorText());
  }
  // Says what the group's reads met of rows the builder never writes, if
  // no line has said it yet (CMessageSignals::TakeDamageLines).
  void SayDamage(CMessageSignals& group) {
    if (group.HasUnsaidDamage()) SayUnsaidDamage(group);
  }

  // One picture of the database for a positioning (or a resolution): the
  // lookups of a jump and the row queries it starts must see the same
  // committed state, or an answer would name a row the arrays do not show.
  // Begin drops every read the open data file still holds (a statement
  // standing inside a table keeps the database as it was when it started),
  // opens a read transaction and takes note when another connection has
  // committed since the last picture: the message bounds are then read
  // again from the rows (and once more at the next picture, when that
  // failed). A journal left by a writer that died in its transaction is
  // rolled back as at the open. The statements started inside go on reading
  // that picture after End. Pictures nest; only the outermost begins and
  // ends. Begin answers false, having said why, when the database cannot be
  // read; the statements then hold no read and are not armed again.
  [[nodiscard]] bool BeginPicture();
  void EndPicture();

  // One call of the caller's that spans several pictures, such as an open
  // (the resolution, then the positioning at the start) or a hit
  // extraction's work on one data file (its resolution, then a jump and
  // steps per hit): a failure is said once in it, however many pictures
  // meet it. Calls nest; the lines are forgotten when the outermost ends.
  void BeginCall();
  void EndCall();

  // Cursor operations. Times passed in are absolute.
  void FillDataArray();
  // The first record of every table, answering the earliest first record
  // time; where the database cannot be read, the same answer with the
  // marker in every slot and no table left to read on.
  double SetCursorsToStart();
  double GetNextRecord();
  double GetNextChangedRecord();
  double GetNextValidRecord();
  double JumpBeforeTimeStamp(double t);
  double JumpAfterTimeStamp(double t);

 private:
  void ClearGroups();
  [[nodiscard]] bool OpenReadOnly(const wchar_t* path);
  // A first read of the connection (read answers SQLITE_OK or SQLite's
  // extended result code) that rolls back the journal of a writer that
  // died in its transaction, through a connection that may write, and
  // reads once more. False, having said why, when it did not read.
  template <typename Read>
  [[nodiscard]] bool FirstReadRestoring(Read read);
  [[nodiscard]] double ReadBound(const char* sql, double current);
  void ReportNotFound(const std::string& channel) const;
  // The checks of a database from outside (signaldb/SchemaCheck.h), each
  // true when it passed. After the open: the fixed tables the reader reads
  // are plain tables and the file holds all its pages. After resolution:
  // every data table to be read is a plain table with the columns its
  // channels name. A failed check is said, and the database closed.
  [[nodiscard]] bool CheckOpenedDatabase(signaldb::SchemaCatalogue& schema);
  // columnUses: per data table, the channel rows read from it.
  [[nodiscard]] bool CheckDataTables(signaldb::SchemaCatalogue& schema,
                                     const std::map<std::string, std::vector<signaldb::ColumnUse>>& columnUses);
  [[nodiscard]] bool Accept(const signaldb::SchemaVerdict& verdict);
  // The message bounds the rows give now, for every resolved channel; false
  // when some table's could not be read.
  [[nodiscard]] bool RefreshBounds();
  // At the open: the first and last record times of each table from its
  // rows, where Messages may hold others (said in a line), and the span of
  // the resolved messages from them.
  void ReadRowBounds();
  // Makes the connection's page cache hold a page per resolved table.
  void KeepTablePagesCached();
  // The group's table's first and last record times: first and last come in
  // as Messages lists them and go out as the rows give them (CTableTimes
  // kNone for both in a table without rows). Where the rows of the smallest
  // and largest row number hold the listed times, as in every table the
  // builder writes, two b-tree lookups confirm them, and the rows go to the
  // group's facts for its first jump. Otherwise the table's own time lookups
  // answer: through a TIME_VAL index where one exists, else by the pass over
  // the table that its first jump would make. False, having said why, when
  // the table cannot be read.
  [[nodiscard]] bool ReadRecordSpan(CMessageSignals& group, double& first, double& last);
  // Every table as one without rows to stand on: for a positioning that
  // cannot read at all.
  void StandNowhere();
  // Positioning inside a picture.
  double JumpBeforeInPicture(double t);
  void ReleasePictureStatements();
  [[nodiscard]] bool NameQueryEnded(CDbStmt& query);
  void SayUnsaidDamage(CMessageSignals& group);
  // "Invalid database <path>" for a file that is no signal database, else
  // SayReadFailure.
  void SayUnreadable(int code, const std::string& text);
  void SayUnreadable(CDbStmt& stmt) {
    if (stmt.TakeUnsaidError()) SayUnreadable(stmt.ErrorCode(), stmt.ErrorText());
  }
  // Prepares the query of columns over every Channels row joined with its
  // Messages row; on failure reports the database as invalid and closes it.
  [[nodiscard]] bool PrepareChannelQuery(CDbStmt& query, const char* columns);
  // One pass of that query: each row whose name (column nameColumn) has its
  // key in rowsOf is read (read(row)) and appended there, in the query's
  // order. False, having said why and closed the database, when the rows
  // could not be read.
  template <typename Row, typename Read>
  [[nodiscard]] bool ReadChannelRows(const char* columns, int nameColumn, const signaldb::NameKeys& keys,
                                     std::unordered_map<std::string, std::vector<Row>>& rowsOf, Read read);

  std::shared_ptr<DataArrays> arrays;
  uint64_t forkGeneration = 0;  // forked::Generation() at the open
  bool heldAtForkSaid = false;
  int pictureDepth = 0;
  bool pictureFailed = false;
  // The failed-read lines said in the pictures of the current call.
  std::vector<std::string> saidLines;
  int callDepth = 0;  // BeginCall less EndCall
  bool knowsDataVersion = false;
  int64_t dataVersion = 0;  // SQLite's count of other connections' commits, at the last picture
  // The count in the current picture (the last, outside one), also where
  // the bounds could not follow it.
  int64_t pictureVersion = 0;
  CDbStmt beginStmt;
  CDbStmt commitStmt;
  CDbStmt versionStmt;
};

// Holds a picture of an open data file's database for a scope.
class CReadPicture {
 public:
  explicit CReadPicture(FileInfo& file) : file_(file), ok_(file.BeginPicture()) {}
  ~CReadPicture() { file_.EndPicture(); }
  CReadPicture(const CReadPicture&) = delete;
  CReadPicture& operator=(const CReadPicture&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  FileInfo& file_;
  bool ok_;
};

// Holds one call on an open data file for a scope (FileInfo::BeginCall).
class CCallLines {
 public:
  explicit CCallLines(FileInfo& file) : file_(file) { file_.BeginCall(); }
  ~CCallLines() { file_.EndCall(); }
  CCallLines(const CCallLines&) = delete;
  CCallLines& operator=(const CCallLines&) = delete;

 private:
  FileInfo& file_;
};

// Appends one channel per usable element of the script's "Channels" array.
// pathOrText is a file path or the JSON text itself. True when the vector
// holds at least one channel afterwards.
[[nodiscard]] bool ReadChannelsFromJson(const wchar_t* pathOrText, std::vector<CChannelInfo>& channels);

// Open data files by the address of their value array: internal to each
// module (no module exports it), so two modules loaded into one process
// never share it. Entries are added only by OpenDataFileW and removed only by
// CloseDataFile, CloseDataFileOfArrays, a stranded call, the clean-up at exit
// and in a forked child; these and the functions below hold a lock while
// they touch the map, so files may be opened and closed on several threads
// at once. Anything else reading it directly must know that no other thread
// opens or closes a file meanwhile.
//
// At exit the files still registered are closed, except those with a call in
// them, which are stranded. A forked child keeps the parent's registry,
// without the files that a call was in at the fork: their calls in the child
// answer as for an array of no open data file, and they are never closed
// there. The files it keeps may only be closed there
// (FileInfo::RefusedAfterFork).
extern std::map<double*, std::unique_ptr<FileInfo>> mapFiles;

// The registry's FileInfo for a value array, or nullptr.
[[nodiscard]] FileInfo* FindDataFile(const double* values);

// Whether values is the handle of a registered file that a call is in.
[[nodiscard]] bool DataFileInCall(const double* values);

// For the owner of the last share of an open data file's arrays (the Python
// arrays' base): once nothing views the arrays, nothing can name the file
// any more, so it is closed and unregistered, if it is still registered. A
// file with a call in it is stranded instead. Says nothing when the file is
// no longer registered (closed already).
void CloseDataFileOfArrays(const DataArrays& arrays);

extern "C" {
#endif  // __cplusplus

// Open a signal database for sequential reading with a channel script (a
// path or the JSON text). Answers the measurement start (absolute) and hands
// out the value and time-stamp arrays, or -3.0 for an unusable script, or 0.0
// when the script's channels cannot all be resolved.
TLB_EXPORT double OpenDataFileW(const wchar_t* dbPath, const wchar_t* script, double** values,
                                double** timeStamps, int* count);
TLB_EXPORT double OpenDataFile(const char* dbPath, const char* script, double** values, int* valueCount,
                               double** timeStamps, int* timeStampCount);

// Number of channels a channel script names; 0 when it is unusable.
TLB_EXPORT int GetNumChannelsW(const wchar_t* script);
TLB_EXPORT int GetNumChannels(const char* script);

// The count argument of the array functions is accepted and ignored: only
// the address of the value array identifies the open data file.
TLB_EXPORT int SetActiveMask(double* values, int count, const char* mask);
TLB_EXPORT double JumpAfterTimestamp(double* values, int count, double t);
TLB_EXPORT double JumpBeforeTimestamp(double* values, int count, double t);
TLB_EXPORT double SetCursorsToStart(double* values, int count);
TLB_EXPORT double GetNextRecord(double* values, int count);
TLB_EXPORT double GetNextChangedRecord(double* values, int count);
TLB_EXPORT double GetNextValidRecord(double* values, int count);
TLB_EXPORT int CloseDataFile(double* values, int count);
TLB_EXPORT int GetMeasurementTimeBounds(double* values, int count, double* start, double* end);

#ifdef __cplusplus
}  // extern "C"
#endif
