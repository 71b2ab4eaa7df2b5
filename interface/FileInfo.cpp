// Open data files: the channel script, the statement holder, and resolving
// the requested channels against a signal database.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "foundation/CppSQLite3U.h"
#include "foundation/ForkedChild.h"
#include "foundation/LibUtils.h"
#include "foundation/jsonxx.h"
#include "interface/ZELDataFileInterface.h"
#include "signaldb/DamageLines.h"
#include "signaldb/SignalDbSchema.h"

// ---- CDbStmt -----------------------------------------------------------------

bool CDbStmt::Prepare(sqlite3* db, const std::string& sql) {
  Finalize();
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
  return rc == SQLITE_OK || Failed(db, rc);
}

bool CDbStmt::Failed(sqlite3* db, int rc) {
  // The extended code tells a dead writer's journal (SQLITE_READONLY_ROLLBACK)
  // from other read-only refusals.
  error_ = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  said_ = false;
  // The message belongs to the connection and changes with its next call.
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  errorText_ = text != nullptr ? text : "";
  return false;
}

void CDbStmt::ClearError() {
  error_ = SQLITE_OK;
  said_ = false;
}

bool CDbStmt::Step() {
  if (stmt_ == nullptr || done_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // sqlite3_step would restart the query after SQLITE_DONE; a finished table
  // must stay finished.
  done_ = true;
  return rc == SQLITE_DONE ? false : Failed(sqlite3_db_handle(stmt_), rc);
}

std::string CDbStmt::GetText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool CDbStmt::Bind(double value, int index) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  return rc == SQLITE_OK || Failed(sqlite3_db_handle(stmt_), rc);
}

bool CDbStmt::BindText(const std::string& value, int index) {
  const int rc = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return rc == SQLITE_OK || Failed(sqlite3_db_handle(stmt_), rc);
}

bool CDbStmt::BindInt64(int64_t value, int index) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  return rc == SQLITE_OK || Failed(sqlite3_db_handle(stmt_), rc);
}

void CDbStmt::Reset() {
  sqlite3_reset(stmt_);
  done_ = false;
  ClearError();
}

void CDbStmt::EndRead() {
  sqlite3_reset(stmt_);
  done_ = true;
}

void CDbStmt::Finalize() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  done_ = false;
  ClearError();
}

// ---- Channel script ------------------------------------------------------------

bool ReadChannelsFromJson(const wchar_t* pathOrText, std::vector<CChannelInfo>& channels) {
  std::string text;
  if (!ReadFileToString(pathOrText, text)) return false;

  // A syntax error is not reported: whatever the parser entered before it is used.
  jsonxx::Object doc;
  (void)doc.parse(text);
  if (doc.size() == 0 || !doc.has<jsonxx::Array>("Channels")) return false;

  const jsonxx::Array& list = doc.get<jsonxx::Array>("Channels");
  for (const jsonxx::Value* element : list.values()) {
    if (element == nullptr || !element->is<jsonxx::Object>()) continue;
    const jsonxx::Object& entry = element->get<jsonxx::Object>();
    if (!entry.has<jsonxx::String>("name")) continue;
    std::string message, network;
    if (entry.has<jsonxx::String>("message_name")) message = entry.get<jsonxx::String>("message_name");
    if (entry.has<jsonxx::String>("network_name")) network = entry.get<jsonxx::String>("network_name");
    channels.emplace_back(entry.get<jsonxx::String>("name"), message, network);
  }
  return !channels.empty();
}

// ---- Resolution ------------------------------------------------------------------

bool MatchName(const std::string& pattern, const std::string& name) {
  return pattern == name || MatchField(pattern, name);
}

bool CChannelInfo::DoesChannelMatch(const std::string& rowNetwork, const std::string& rowMessage) const {
  if (exactNames) return rowNetwork == network && rowMessage == message;
  static const std::string kGroupPrefix = "Group";
  std::string messagePattern = message;
  if (network.empty() && messagePattern.compare(0, kGroupPrefix.size(), kGroupPrefix) == 0) {
    messagePattern.clear();
  }
  return MatchName(network, rowNetwork) && MatchName(messagePattern, rowMessage);
}

namespace {

// Column layout of the channel query.
enum ChannelQueryColumn {
  kColNetwork,  // Messages.Network
  kColMessage,  // Messages.Name
  kColId,
  kColName,
  kColUnits,
  kColArbId,
  kColMessageCount,
  kColSignalType,
  kColDaqRate,
  kColDecimals,
  kColMessageId,
  kColMessageChannel,
  kColBitLength,
  kColSlope,
  kColOffset,
  kColMinTime,  // Messages.MinTime
  kColMaxTime,  // Messages.MaxTime
  kColMinVal,
  kColMaxVal,
};

// The columns of the channel query, without the join: every Channels row
// joined with its Messages row, read in one pass (ChannelRowsSql).
constexpr const char* kChannelColumns =
    "Messages.Network, Messages.Name, Channels.ID, Channels.Name, Channels.Units, Messages.ArbId, "
    "Messages.MessageCount, Channels.SignalType, Channels.DAQRate, Channels.Decimals, Channels.MessageId, "
    "Channels.MessageChannel, Channels.BitLength, Channels.Slope, Channels.Offset, Messages.MinTime, "
    "Messages.MaxTime, Channels.MinVal, Channels.MaxVal";

// The alias query's columns: Messages.Network, Messages.Name, then the
// channel's name.
constexpr const char* kAliasColumns = "Messages.Network, Messages.Name, Channels.Name";
constexpr int kAliasColName = 2;

// The query over every channel row and its message, in the order in which
// the query for one name (a scan of Channels, each row's message found by
// its ID) meets them, so that where several rows match a channel the last
// is the same row as ever. Ordered in the text rather than left to the
// planner, which an index another tool added could change.
std::string ChannelRowsSql(sqlite3* db, const char* columns) {
  std::string order;
  for (const char* table : {signaldb::kChannelsTable, signaldb::kMessagesTable}) {
    const std::string term = signaldb::RowOrderTerm(db, table);
    if (!term.empty()) order += (order.empty() ? " ORDER BY " : ", ") + term;
  }
  return std::string("SELECT ") + columns +
         " FROM Channels INNER JOIN Messages ON Channels.MessageId = Messages.ID" + order;
}

constexpr const char* kStartBoundQuery = "SELECT MIN(MinTime) FROM Network_Statistics WHERE MinTime > 0";
constexpr const char* kEndBoundQuery = "SELECT MAX(MaxTime) FROM Network_Statistics";

// A row of the channel query whose name a script channel asks for.
struct ChannelRow {
  std::string network, message, name, units, arbId, signalType, daqRate;
  int64_t messageCount = 0;
  int decimals = 0;
  int bitLength = 0;
  double slope = 0.0, offset = 0.0, minTime = 0.0, maxTime = 0.0, minVal = 0.0, maxVal = 0.0;
  // The identifiers name its table and column, and tell it found: each a
  // whole number in range (signaldb::ReadIdentifier), or the first that is
  // none, by its column's name, and what it holds.
  long long id = 0, messageId = 0, messageChannel = 0;
  const char* badColumn = nullptr;
  long long badMax = 0;
  std::string held;
};

ChannelRow ReadChannelRow(const CDbStmt& row) {
  ChannelRow r;
  r.network = row.GetText(kColNetwork);
  r.message = row.GetText(kColMessage);
  r.name = row.GetText(kColName);
  r.units = row.GetText(kColUnits);
  r.arbId = row.GetText(kColArbId);
  r.messageCount = row.GetInt64(kColMessageCount);
  r.signalType = row.GetText(kColSignalType);
  r.daqRate = row.GetText(kColDaqRate);
  r.decimals = row.GetInt(kColDecimals);
  r.bitLength = row.GetInt(kColBitLength);
  r.slope = row.GetDouble(kColSlope);
  r.offset = row.GetDouble(kColOffset);
  r.minTime = row.GetDouble(kColMinTime);
  r.maxTime = row.GetDouble(kColMaxTime);
  r.minVal = row.GetDouble(kColMinVal);
  r.maxVal = row.GetDouble(kColMaxVal);
  static const struct {
    ChannelQueryColumn column;
    const char* label;
    long long max;
    long long ChannelRow::*field;
  } kIdentifiers[] = {{kColId, "Channels.ID", signaldb::kMaxChannelId, &ChannelRow::id},
                      {kColMessageId, "Channels.MessageId", signaldb::kMaxIdentifier, &ChannelRow::messageId},
                      {kColMessageChannel, "Channels.MessageChannel", signaldb::kMaxIdentifier,
                       &ChannelRow::messageChannel}};
  for (const auto& identifier : kIdentifiers) {
    if (!row.GetIdentifier(identifier.column, identifier.max, r.*identifier.field, r.held)) {
      r.badColumn = identifier.label;
      r.badMax = identifier.max;
      break;
    }
  }
  return r;
}

// REQUIRES: the row's identifiers are whole numbers in range.
void CopyChannelRow(const ChannelRow& row, CChannelInfo& ch) {
  ch.id = row.id;
  ch.messageId = static_cast<int>(row.messageId);
  ch.messageChannel = static_cast<int>(row.messageChannel);
  ch.name = row.name;
  ch.units = row.units;
  ch.arbId = row.arbId;
  ch.messageCount = row.messageCount;
  ch.signalType = row.signalType;
  ch.daqRate = row.daqRate;
  ch.decimals = row.decimals;
  ch.bitLength = row.bitLength;
  ch.slope = row.slope;
  ch.offset = row.offset;
  ch.minTime = row.minTime;
  ch.maxTime = row.maxTime;
  ch.minVal = row.minVal;
  ch.maxVal = row.maxVal;
  ch.tableName = signaldb::DataTableNameForSignal(ch.messageId, ch.messageChannel);
  ch.columnName = signaldb::SignalColumnName(ch.messageChannel);
}

// A row of the alias query whose name an alias asks for.
struct AliasRow {
  std::string network, message;
};

}  // namespace

void FileInfo::ClearGroups() {
  byMessageId.clear();
  byTable.clear();
}

namespace {

// The first read of a fresh connection: SQLITE_OK, or SQLite's extended
// result code. The read is the cheapest that takes a read lock, which is
// where SQLite meets a lock it must wait for, a file that is no database, or
// the rollback journal of a writer that died in its transaction (a hot
// journal: SQLITE_READONLY_ROLLBACK, which a read-only connection may not
// roll back). Of SQLite's other read-only refusals, those of a WAL database
// concern its shared-memory file, which SQLite opens alike for connections
// that may write and for those that may not: a connection of ours that may
// write would fail the same way, so none of them is worth a second
// connection.
int FirstRead(sqlite3* db) {
  return sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK
             ? SQLITE_OK
             : sqlite3_extended_errcode(db);
}

// Whether the failure code of conn's last call comes from the right to
// write: one of SQLite's read-only refusals (but for a file moved away
// beneath the connection, which no right mends), or a journal that could
// not be opened for writing or deleted from its folder because the system
// refused it. A lock held elsewhere, a damaged file or a failing disk is
// something else.
bool RefusedTheRightToWrite(sqlite3* conn, int code) {
  switch (code & 0xFF) {
    case SQLITE_READONLY:
      return code != SQLITE_READONLY_DBMOVED;
    case SQLITE_PERM:
      return true;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: {
      const int error = sqlite3_system_errno(conn);
      return error == EACCES || error == EPERM || error == EROFS;
    }
    default:
      return false;
  }
}

// What became of a journal that a connection allowed to write was to roll
// back.
struct JournalRollBack {
  int code = SQLITE_OK;  // SQLITE_OK when rolled back, else SQLite's extended result code
  std::string text;      // SQLite's message for code
  bool refused = false;  // for want of the right to write the file or its folder
};

// Lets SQLite roll the journal back through a connection that may write the
// file: any such connection restores the database on its first read. A
// write-protected file opens read-only all the same, and its read then
// fails as the reader's did.
JournalRollBack RollBackHotJournal(const std::string& path) {
  JournalRollBack result;
  sqlite3* writer = nullptr;
  // No create flag: a file that vanished meanwhile is not made anew.
  result.code = sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr);
  if (result.code == SQLITE_OK) {
    SetBusyWait(writer, kBusyTimeoutMs);
    result.code = FirstRead(writer);
  } else if (writer != nullptr) {
    result.code = sqlite3_extended_errcode(writer);
  }
  if (result.code != SQLITE_OK) {
    result.text = writer != nullptr ? sqlite3_errmsg(writer) : sqlite3_errstr(result.code);
    result.refused = RefusedTheRightToWrite(writer, result.code);
  }
  sqlite3_close(writer);
  return result;
}

}  // namespace

template <typename Read>
bool FileInfo::FirstReadRestoring(Read read) {
  int rc = read();
  // A writer killed in its transaction leaves the database intact, but for
  // a journal that only a connection allowed to write may roll back. Readers
  // never write, except for letting SQLite restore the file once.
  if (rc == SQLITE_READONLY_ROLLBACK) {
    const std::string path = mbstring(dbPath.c_str());
    const JournalRollBack rollBack = RollBackHotJournal(path);
    if (rollBack.refused) {
      DebugOutput(("Database " + path + " holds an unfinished transaction: only a connection allowed to write it "
                   "can roll back its journal " + path + "-journal (" +
                   mbstring(CppSQLite3Exception::errorCodeAsString(rollBack.code)) + "[" +
                   std::to_string(rollBack.code) + "])")
                      .c_str());
      return false;
    }
    if (rollBack.code != SQLITE_OK) {
      SayReadFailure(rollBack.code, rollBack.text);
      return false;
    }
    // Read again; another writer may have died since.
    rc = read();
  }
  // Said once here: a lock the read waited out in vain would hold every
  // query after it up as long again.
  if (rc != SQLITE_OK) SayUnreadable(rc, sqlite3_errmsg(db));
  return rc == SQLITE_OK;
}

bool FileInfo::OpenReadOnly(const wchar_t* path) {
  if (db != nullptr) sqlite3_close_v2(db);
  db = nullptr;
  numChannels = 0;
  dbPath = path != nullptr ? path : L"";
  const std::string narrow = mbstring(dbPath.c_str());
  forkGeneration = forked::Generation();
  heldAtForkSaid = false;
  if (!forked::MayOpenDatabase(narrow)) return false;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(narrow.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // No file, a folder, no descriptor left: the caller's own line says
    // that the database gave no channels, and nothing more is said (the
    // answer -2 tells it from a database that could be read). A failed open
    // still hands back a handle that must be released.
    sqlite3_close(handle);
    return false;
  }
  // Every reading entry point (data files, hit extraction, validation)
  // opens here: none may fail, or skip a file, for another call's short
  // write lock.
  SetBusyWait(handle, kBusyTimeoutMs);
  db = handle;
  if (!FirstReadRestoring([this] { return FirstRead(db); })) {
    Close();
    return false;
  }
  return true;
}

bool FileInfo::RefusedAfterFork() {
  if (forkGeneration == forked::Generation()) return false;
  if (!heldAtForkSaid) DebugOutput(forked::HeldAtForkLine(mbstring(dbPath.c_str())).c_str());
  heldAtForkSaid = true;
  return true;
}

void FileInfo::ReportNotFound(const std::string& channel) const {
  char line[1024];
  std::snprintf(line, sizeof line, "Channel %s was not found in file %s", channel.c_str(),
                mbstring(dbPath.c_str()).c_str());
  DebugOutput(line);
}

namespace {

// What SQLite answers for a file that is no signal database: no SQLite file
// at all, or one without the signal tables ("no such table"). A lock, a
// damaged page or a failing disk is something else, and says so.
bool MeansNoSignalDatabase(int code) { return (code & 0xFF) == SQLITE_ERROR || (code & 0xFF) == SQLITE_NOTADB; }

}  // namespace

void FileInfo::SayReadFailure(int code, const std::string& text) {
  std::string line = mbstring(CppSQLite3Exception::errorCodeAsString(code)) + " error from: " +
                     mbstring(dbPath.c_str()) + " (" + text + ")";
  if (pictureDepth > 0 || callDepth > 0) {
    if (std::find(saidLines.begin(), saidLines.end(), line) != saidLines.end()) return;
    saidLines.push_back(line);
  }
  DebugOutput(line.c_str());
}

void FileInfo::SayUnreadable(int code, const std::string& text) {
  if (!MeansNoSignalDatabase(code)) {
    SayReadFailure(code, text);
    return;
  }
  DebugOutput1("Invalid database %s", mbstring(dbPath.c_str()).c_str());
}

bool FileInfo::PrepareChannelQuery(CDbStmt& query, const char* columns) {
  if (query.Prepare(db, ChannelRowsSql(db, columns))) return true;
  SayUnreadable(query);
  query.Finalize();  // or the close would find the connection busy
  Close();
  return false;
}

template <typename Row, typename Read>
bool FileInfo::ReadChannelRows(const char* columns, int nameColumn, const signaldb::NameKeys& keys,
                               std::unordered_map<std::string, std::vector<Row>>& rowsOf, Read read) {
  CDbStmt query;
  if (!PrepareChannelQuery(query, columns)) return false;
  std::string key;
  while (query.Step()) {
    if (!query.GetNameKey(keys, nameColumn, key)) continue;
    const auto found = rowsOf.find(key);
    if (found != rowsOf.end()) found->second.push_back(read(query));
  }
  return NameQueryEnded(query);
}

// The rows of a channel query ended: at their end, or (said here, and the
// database closed) because they could not be read.
bool FileInfo::NameQueryEnded(CDbStmt& query) {
  if (query.ErrorCode() == SQLITE_OK) return true;
  SayReadFailure(query);
  query.Finalize();
  Close();
  return false;
}

double FileInfo::ReadBound(const char* sql, double current) {
  CDbStmt query;
  if (!query.Prepare(db, sql) || !query.Step()) {
    // A database without network statistics keeps the resolved span.
    if (!MeansNoSignalDatabase(query.ErrorCode())) SayReadFailure(query);
    return current;
  }
  const double bound = query.GetDouble(0);  // NULL reads as 0: no statistics row
  return bound != 0.0 ? bound : current;
}

int FileInfo::LoadDbChannels(const wchar_t* path) {
  ClearGroups();
  ReleasePictureStatements();
  if (!OpenReadOnly(path)) return -2;
  // The channel rows, the bounds and the data version come from one picture.
  CReadPicture picture(*this);
  if (!picture.ok()) {
    Close();
    return -2;
  }
  signaldb::SchemaCatalogue schema;
  if (!CheckOpenedDatabase(schema)) return -2;

  const std::string dbName = mbstring(dbPath.c_str());
  // Every channel row is read once, and each script channel finds its rows
  // by name in memory: a query per channel would scan Channels once per
  // channel.
  signaldb::NameKeys keys;
  keys.Read(db, signaldb::kChannelsTable, "Name");
  std::unordered_map<std::string, std::vector<ChannelRow>> rowsOf;
  for (const CChannelInfo& ch : channels) rowsOf[keys.OfText(ch.name)];
  if (!ReadChannelRows(kChannelColumns, kColName, keys, rowsOf, ReadChannelRow)) return -2;

  // The columns each data table is read for, row by row: a channel found
  // in two messages keeps only its last row's column.
  std::map<std::string, std::vector<signaldb::ColumnUse>> columnUses;
  for (CChannelInfo& ch : channels) {
    ch.id = 0;
    ch.messageId = 0;
    ch.matchedRows = 0;
    // Every matching row counts; a name that two messages match is counted
    // (and grouped) twice, which the caller sees as a count above the
    // number of script channels.
    for (const ChannelRow& row : rowsOf[keys.OfText(ch.name)]) {
      if (!ch.DoesChannelMatch(row.network, row.message)) continue;
      if (row.badColumn != nullptr) {
        (void)Accept({signaldb::SchemaVerdict::kRefused, SQLITE_OK,
                      signaldb::BadIdentifierLine(dbName, ch.name, row.badColumn, row.held, row.badMax)});
        return -2;
      }
      CopyChannelRow(row, ch);
      byMessageId[ch.messageId].AddChannel(&ch);
      byTable[ch.tableName].AddChannel(&ch);
      columnUses[ch.tableName].push_back({ch.name, ch.messageChannel});
      ++ch.matchedRows;
      ++numChannels;
    }
    if (ch.messageId == 0) ReportNotFound(ch.name);
  }
  if (!CheckDataTables(schema, columnUses)) return -2;

  KeepTablePagesCached();
  ReadRowBounds();
  // With network statistics the bounds are the whole measurement's; without
  // them, the span of the resolved messages stays.
  startTime = ReadBound(kStartBoundQuery, startTime);
  endTime = ReadBound(kEndBoundQuery, endTime);
  return numChannels;
}

bool FileInfo::ResolveEveryChannel(const wchar_t* path) {
  if (LoadDbChannels(path) != static_cast<int>(channels.size())) return false;
  return std::all_of(channels.begin(), channels.end(),
                     [](const CChannelInfo& ch) { return ch.matchedRows == 1; });
}

int FileInfo::LoadChannelsFromAliases(const wchar_t* path) {
  // Groups are left alone: statements they still hold keep the old
  // connection alive (sqlite3_close_v2) until they are finalized.
  ReleasePictureStatements();
  if (!OpenReadOnly(path)) return -2;
  CReadPicture picture(*this);
  if (!picture.ok()) {
    Close();
    return -2;
  }
  signaldb::SchemaCatalogue schema;
  if (!CheckOpenedDatabase(schema)) return -2;

  signaldb::NameKeys keys;
  keys.Read(db, signaldb::kChannelsTable, "Name");
  std::unordered_map<std::string, std::vector<AliasRow>> rowsOf;
  for (const CChannelInfo& ch : channels) {
    for (const CChannelDefinition& alias : ch.aliases) rowsOf[keys.OfText(alias.channelName)];
  }
  if (!ReadChannelRows(kAliasColumns, kAliasColName, keys, rowsOf, [](const CDbStmt& row) {
        return AliasRow{row.GetText(0), row.GetText(1)};
      })) {
    return -2;
  }

  for (CChannelInfo& ch : channels) {
    bool resolved = false;
    ch.exactNames = false;
    for (const CChannelDefinition& alias : ch.aliases) {
      ch.id = 0;
      ch.messageId = 0;
      for (const AliasRow& row : rowsOf[keys.OfText(alias.channelName)]) {
        if (!MatchName(alias.message, row.message) || !MatchName(alias.network, row.network)) continue;
        ch.name = alias.channelName;
        ch.message = row.message;
        ch.network = row.network;
        ch.exactNames = true;
        resolved = true;
        break;
      }
      if (resolved) break;
    }
    if (resolved) {
      ++numChannels;
    } else {
      ReportNotFound(ch.nameInScript);
    }
  }
  return numChannels;
}

// ---- Checks of a database from outside ------------------------------------------

bool FileInfo::Accept(const signaldb::SchemaVerdict& verdict) {
  switch (verdict.kind) {
    case signaldb::SchemaVerdict::kPassed:
      return true;
    case signaldb::SchemaVerdict::kNotATable:
      DebugOutput1("Invalid database %s", mbstring(dbPath.c_str()).c_str());
      DebugOutput(verdict.text.c_str());
      break;
    case signaldb::SchemaVerdict::kRefused:
      DebugOutput(verdict.text.c_str());
      break;
    case signaldb::SchemaVerdict::kUnreadable:
      SayReadFailure(verdict.code, verdict.text);
      break;
  }
  Close();
  return false;
}

bool FileInfo::CheckOpenedDatabase(signaldb::SchemaCatalogue& schema) {
  signaldb::DistrustSchema(db);
  if (!Accept(schema.Read(db))) return false;
  const std::string dbName = mbstring(dbPath.c_str());
  // The tables every resolution reads; the data tables follow once known.
  for (const char* table : {signaldb::kMessagesTable, signaldb::kChannelsTable, signaldb::kNetworkStatisticsTable}) {
    if (!Accept(schema.CheckPlainTable(table, dbName))) return false;
  }
  // Inside the resolution's picture: the page count and the file size
  // belong to one state of the file.
  return Accept(signaldb::CheckFileIsWhole(db, dbName));
}

bool FileInfo::CheckDataTables(signaldb::SchemaCatalogue& schema,
                               const std::map<std::string, std::vector<signaldb::ColumnUse>>& columnUses) {
  const std::string dbName = mbstring(dbPath.c_str());
  for (const auto& [table, uses] : columnUses) {
    // What the check reads of the table spares its row queries and lookups
    // reading it again.
    signaldb::TableFacts facts;
    facts.dataVersion = pictureVersion;
    signaldb::SchemaVerdict verdict = schema.CheckDataTable(table, uses, dbName, &facts);
    if (verdict.Passed()) {
      const auto group = byTable.find(table);
      if (group != byTable.end()) group->second.Know(facts);
      continue;
    }
    schema.Release();  // before Accept closes the connection
    return Accept(verdict);
  }
  schema.Release();
  return true;
}

// ---- Pictures ----------------------------------------------------------------------

void FileInfo::ReleasePictureStatements() {
  beginStmt.Finalize();
  commitStmt.Finalize();
  versionStmt.Finalize();
  pictureDepth = 0;
  knowsDataVersion = false;
}

namespace {

// Steps a statement kept in holder once, preparing it on first use: true
// when it ran (with or without a row).
bool StepKept(sqlite3* db, CDbStmt& holder, const char* sql) {
  if (holder.IsPrepared()) {
    holder.Reset();
  } else if (!holder.Prepare(db, sql)) {
    return false;
  }
  (void)holder.Step();
  return holder.ErrorCode() == SQLITE_OK;
}

}  // namespace

bool FileInfo::BeginPicture() {
  if (pictureDepth++ > 0) return !pictureFailed;
  if (callDepth == 0) saidLines.clear();
  pictureFailed = true;
  if (db == nullptr || RefusedAfterFork()) return false;
  // Latest positioned first: SQLite keeps a connection's open cursors in a
  // list, newest at its head, and closing one walks the list to it.
  for (auto it = byTable.rbegin(); it != byTable.rend(); ++it) it->second.stmt.EndRead();
  // BEGIN reads nothing; the transaction's first read, the data version,
  // takes the picture (and waits out another connection's write).
  if (sqlite3_get_autocommit(db) != 0 && !StepKept(db, beginStmt, "BEGIN")) {
    SayUnreadable(beginStmt);
    return false;
  }
  if (!FirstReadRestoring([this] {
        return StepKept(db, versionStmt, "PRAGMA data_version") ? SQLITE_OK : versionStmt.ErrorCode();
      })) {
    return false;
  }
  const int64_t version = versionStmt.GetInt64(0);
  versionStmt.Reset();
  pictureVersion = version;
  pictureFailed = false;
  // Another connection's commit moves the bounds to the rows' own; where
  // they could not be read, the version stays the one they were read at,
  // so the next picture tries again.
  if (knowsDataVersion && version != dataVersion && !RefreshBounds()) return true;
  knowsDataVersion = true;
  dataVersion = version;
  return true;
}

void FileInfo::EndPicture() {
  if (pictureDepth == 0) return;
  // A read transaction commits at once, also with statements still
  // stepping: they go on reading the picture they started in. The COMMIT
  // runs inside the picture, so that a failure it repeats is not said again.
  if (pictureDepth == 1 && db != nullptr && sqlite3_get_autocommit(db) == 0 &&
      !StepKept(db, commitStmt, "COMMIT")) {
    SayReadFailure(commitStmt);
  }
  --pictureDepth;
}

void FileInfo::BeginCall() {
  if (callDepth++ == 0) saidLines.clear();
}

void FileInfo::EndCall() {
  if (callDepth > 0 && --callDepth == 0) saidLines.clear();
}

namespace {

// A table's first and last record times for each of its channels; a table
// without rows carries the bounds of a message without records.
void SetRecordSpan(const CMessageSignals& group, double first, double last) {
  const bool empty = first == signaldb::CTableTimes::kNone;
  for (CChannelInfo* ch : group.channels) {
    ch->minTime = empty ? DBL_MAX : first;
    ch->maxTime = empty ? -DBL_MAX : last;
  }
}

}  // namespace

bool FileInfo::RefreshBounds() {
  bool read = true;
  for (auto& [table, group] : byTable) {
    if (group.GetFirstChannel() == nullptr) continue;
    signaldb::CTableTimes& times = group.Times(db);
    double first = kNoValue;
    double last = kNoValue;
    if (!times.First(first) || !times.Last(last)) {
      SayReadFailure(times.ErrorCode(), times.ErrorText());
      read = false;
      continue;
    }
    SetRecordSpan(group, first, last);
  }
  return read;
}

bool FileInfo::ReadRecordSpan(CMessageSignals& group, double& first, double& last) {
  const std::string& table = group.channels.front()->tableName;
  signaldb::TableFacts facts = group.FactsAt(db, pictureVersion);
  const std::string rowNumber = facts.rowNumber;
  bool agree = !rowNumber.empty();
  bool endsRead = false;
  for (const bool atEnd : {false, true}) {
    if (!agree) break;
    // The first row comes through the query the start keeps, prepared here
    // once for both. The last, and the first where that query cannot give
    // it (the start says why), through a query of its own: one statement
    // for both rows would name the table twice, through subqueries that
    // cost more to prepare and run than two statements.
    CMessageSignals::EndRow end = atEnd ? CMessageSignals::EndRow() : group.ReadFirstRow(db, rowNumber);
    if (!end.read) {
      CDbStmt query;
      if (query.Prepare(db, "SELECT TIME_VAL, " + rowNumber + " FROM " + table + " ORDER BY " + rowNumber +
                                (atEnd ? " DESC" : "") + " LIMIT 1") &&
          query.Step()) {
        end = {true, false, query.IsNumber(0), {query.GetInt64(1), query.GetDouble(0)}};
      } else if (query.ErrorCode() != SQLITE_OK) {
        SayReadFailure(query);
        return false;
      } else {
        end = {true, true, false, {}};
      }
    }
    if (end.none) {
      // No rows: as the builder lists a message without records.
      agree = first == DBL_MAX && last == -DBL_MAX;
      break;
    }
    agree = end.number && end.row.time == (atEnd ? last : first);
    (atEnd ? facts.last : facts.first) = end.row;
    endsRead = atEnd;
  }
  // The first jump's pass over the table then need not read them again.
  if (endsRead) {
    facts.endsRead = true;
    group.Know(facts);
  }
  if (agree) return true;
  signaldb::CTableTimes& times = group.Times(db);
  if (times.First(first) && times.Last(last)) return true;
  SayReadFailure(times.ErrorCode(), times.ErrorText());
  return false;
}

void FileInfo::KeepTablePagesCached() {
  // Every positioned table holds a page of its own: a cache smaller than
  // that reads, and allocates, each table's pages anew at every
  // positioning. What it holds is bounded by the tables, not their rows.
  const long long pages = static_cast<long long>(byTable.size()) + 16;
  // SQLite's default cache holds 2000 KiB, at least 31 pages of the largest
  // size: a small database needs no question.
  if (pages <= 31) return;
  sqlite3_stmt* size = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT cache_size, page_size FROM pragma_cache_size, pragma_page_size", -1, &size,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(size) == SQLITE_ROW) {
    // A negative size counts KiB, a positive one pages.
    const long long current = sqlite3_column_int64(size, 0);
    const long long pageSize = std::max<long long>(sqlite3_column_int64(size, 1), 1);
    const long long held = current > 0 ? current : -current * 1024 / pageSize;
    if (held < pages) {
      sqlite3_finalize(size);
      size = nullptr;
      sqlite3_exec(db, ("PRAGMA cache_size = " + std::to_string(pages)).c_str(), nullptr, nullptr, nullptr);
    }
  }
  sqlite3_finalize(size);
}

void FileInfo::ReadRowBounds() {
  const std::string path = mbstring(dbPath.c_str());
  for (auto& [table, group] : byTable) {
    const CChannelInfo* ch = group.GetFirstChannel();
    if (ch != nullptr) {
      const double listedFirst = ch->minTime;
      const double listedLast = ch->maxTime;
      double first = listedFirst;
      double last = listedLast;
      if (ReadRecordSpan(group, first, last)) {
        SetRecordSpan(group, first, last);
        if (ch->minTime != listedFirst) {
          DebugOutput(signaldb::SpanLine(path, table, signaldb::SpanEnd::kFirst, ch->minTime, listedFirst).c_str());
        }
        if (ch->maxTime != listedLast) {
          DebugOutput(signaldb::SpanLine(path, table, signaldb::SpanEnd::kLast, ch->maxTime, listedLast).c_str());
        }
      }
    }
    for (const CChannelInfo* member : group.channels) {
      if (member->minTime < startTime) startTime = member->minTime;
      if (member->maxTime > endTime) endTime = member->maxTime;
    }
  }
}

// ---- Arrays, mask, closing ---------------------------------------------------------

void FileInfo::AllocPointers() {
  arrays.reset();
  prevValues.reset();
  values = nullptr;
  timeStamps = nullptr;
  if (numChannels <= 0) return;
  const size_t count = static_cast<size_t>(numChannels);
  arrays = std::make_shared<DataArrays>(count);
  prevValues = std::make_unique<double[]>(count);
  values = arrays->values.data();
  timeStamps = arrays->timeStamps.data();
}

bool FileInfo::SetActiveMask(const std::string& mask) {
  if (RefusedAfterFork() || mask.size() != channels.size()) return false;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == '1') {
      channels[i].active = true;
    } else if (mask[i] == '0') {
      channels[i].active = false;
    } else {
      return false;  // the flags set so far stay
    }
  }
  return true;
}

bool FileInfo::Close() {
  if (db == nullptr) return true;
  ClearGroups();
  ReleasePictureStatements();
  const int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    DebugOutput(sqlite3_errstr(rc));
    // The handle is forgotten either way; let SQLite release it once whatever
    // still holds it is gone instead of leaking it.
    sqlite3_close_v2(db);
  }
  db = nullptr;
  return rc == SQLITE_OK;
}

FileInfo::~FileInfo() {
  Close();
  // Statements left from an alias resolution hold the old (already closed)
  // connection alive; finalizing them here releases it.
  ClearGroups();
}
