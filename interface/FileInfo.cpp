// Open data files: the channel script, the statement holder, and resolving
// the requested channels against a signal database.

#include <algorithm>
#include <cstdio>

#include "foundation/CppSQLite3U.h"
#include "foundation/LibUtils.h"
#include "foundation/jsonxx.h"
#include "interface/ZELDataFileInterface.h"
#include "signaldb/SignalDbSchema.h"

// ---- CDbStmt -----------------------------------------------------------------

bool CDbStmt::Prepare(sqlite3* db, const std::string& sql) {
  Finalize();
  return sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) == SQLITE_OK;
}

bool CDbStmt::Step() {
  if (stmt_ == nullptr || done_) return false;
  if (sqlite3_step(stmt_) == SQLITE_ROW) return true;
  // sqlite3_step would restart the query after SQLITE_DONE; a finished table
  // must stay finished.
  done_ = true;
  return false;
}

std::string CDbStmt::GetText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool CDbStmt::Bind(double value, int index) { return sqlite3_bind_double(stmt_, index, value) == SQLITE_OK; }

bool CDbStmt::BindText(const std::string& value, int index) {
  return sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) ==
         SQLITE_OK;
}

bool CDbStmt::BindInt64(int64_t value, int index) { return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }

void CDbStmt::Reset() {
  sqlite3_reset(stmt_);
  done_ = false;
}

void CDbStmt::Finalize() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  done_ = false;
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

constexpr const char* kChannelQuery =
    "SELECT Messages.Network, Messages.Name, Channels.ID, Channels.Name, Channels.Units, Messages.ArbId, "
    "Messages.MessageCount, Channels.SignalType, Channels.DAQRate, Channels.Decimals, Channels.MessageId, "
    "Channels.MessageChannel, Channels.BitLength, Channels.Slope, Channels.Offset, Messages.MinTime, "
    "Messages.MaxTime, Channels.MinVal, Channels.MaxVal "
    "FROM Channels INNER JOIN Messages ON Channels.MessageId = Messages.ID WHERE Channels.Name = ?";

constexpr const char* kAliasQuery =
    "SELECT Messages.Network, Messages.Name "
    "FROM Channels INNER JOIN Messages ON Channels.MessageId = Messages.ID WHERE Channels.Name = ?";

constexpr const char* kStartBoundQuery = "SELECT MIN(MinTime) FROM Network_Statistics WHERE MinTime > 0";
constexpr const char* kEndBoundQuery = "SELECT MAX(MaxTime) FROM Network_Statistics";

void CopyChannelRow(const CDbStmt& row, CChannelInfo& ch) {
  ch.id = row.GetInt(kColId);
  ch.name = row.GetText(kColName);
  ch.units = row.GetText(kColUnits);
  ch.arbId = row.GetText(kColArbId);
  ch.messageCount = row.GetInt(kColMessageCount);
  ch.signalType = row.GetText(kColSignalType);
  ch.daqRate = row.GetText(kColDaqRate);
  ch.decimals = row.GetInt(kColDecimals);
  ch.messageId = row.GetInt(kColMessageId);
  ch.messageChannel = row.GetInt(kColMessageChannel);
  ch.bitLength = row.GetInt(kColBitLength);
  ch.slope = row.GetDouble(kColSlope);
  ch.offset = row.GetDouble(kColOffset);
  ch.minTime = row.GetDouble(kColMinTime);
  ch.maxTime = row.GetDouble(kColMaxTime);
  ch.minVal = row.GetDouble(kColMinVal);
  ch.maxVal = row.GetDouble(kColMaxVal);
  ch.tableName = signaldb::DataTableNameForSignal(ch.messageId, ch.messageChannel);
  ch.columnName = signaldb::SignalColumnName(ch.messageChannel);
}

}  // namespace

void FileInfo::ClearGroups() {
  byMessageId.clear();
  byTable.clear();
}

namespace {

// Whether reading db meets the rollback journal of a writer that died in its
// transaction (a hot journal), which a read-only connection may not roll
// back. The read is the cheapest that takes a read lock, which is where
// SQLite looks for such a journal; any other failure is left to the queries
// that follow, which meet it again and report it. Of SQLite's other
// read-only refusals, those of a WAL database concern its shared-memory
// file, which SQLite opens alike for connections that may write and for
// those that may not: a connection of ours that may write would fail the
// same way, so none of them is worth a second connection.
bool MeetsHotJournal(sqlite3* db) {
  return sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK &&
         sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK;
}

// Lets SQLite roll the journal back through a connection that may write the
// file: any such connection restores the database on its first read.
// SQLITE_OK when it did, else the (extended) result code of the open or the
// read. A write-protected file opens read-only all the same, and its read
// then fails as the reader's did.
int RollBackHotJournal(const std::string& path) {
  sqlite3* writer = nullptr;
  // No create flag: a file that vanished meanwhile is not made anew.
  int rc = sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) {
    SetBusyWait(writer, kBusyTimeoutMs);
    rc = sqlite3_exec(writer, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK && writer != nullptr) rc = sqlite3_extended_errcode(writer);
  sqlite3_close(writer);
  return rc;
}

}  // namespace

bool FileInfo::OpenReadOnly(const wchar_t* path) {
  if (db != nullptr) sqlite3_close_v2(db);
  db = nullptr;
  numChannels = 0;
  const std::string narrow = mbstring(path);
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(narrow.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open still hands back a handle that must be released.
    sqlite3_close(handle);
    return false;
  }
  // Every reading entry point (data files, hit extraction, validation)
  // opens here: none may fail, or skip a file, for another call's short
  // write lock.
  SetBusyWait(handle, kBusyTimeoutMs);
  // A writer killed in its transaction leaves the database intact, but for
  // a journal that only a connection allowed to write may roll back. Readers
  // never write, except for letting SQLite restore the file once.
  if (MeetsHotJournal(handle)) {
    int rc = RollBackHotJournal(narrow);
    if (rc == SQLITE_OK && MeetsHotJournal(handle)) rc = SQLITE_READONLY_ROLLBACK;  // another writer died since
    if (rc != SQLITE_OK) {
      DebugOutput(("Database " + narrow + " holds an unfinished transaction: only a connection allowed to write it "
                   "can roll back its journal " + narrow + "-journal (" +
                   mbstring(CppSQLite3Exception::errorCodeAsString(rc)) + "[" + std::to_string(rc) + "])")
                      .c_str());
      sqlite3_close(handle);
      return false;
    }
  }
  db = handle;
  dbPath = path != nullptr ? path : L"";
  return true;
}

void FileInfo::ReportNotFound(const std::string& channel) const {
  char line[1024];
  std::snprintf(line, sizeof line, "Channel %s was not found in file %s", channel.c_str(),
                mbstring(dbPath.c_str()).c_str());
  DebugOutput(line);
}

bool FileInfo::PrepareNameQuery(CDbStmt& query, const char* sql, const std::string& name) {
  if (query.Prepare(db, sql) && query.BindText(name, 1)) return true;
  // Typically a file that is no signal database: either no SQLite file at
  // all, or one without the signal tables.
  DebugOutput1("Invalid database %s", mbstring(dbPath.c_str()).c_str());
  Close();
  return false;
}

double FileInfo::ReadBound(const char* sql, double current) const {
  CDbStmt query;
  if (!query.Prepare(db, sql) || !query.Step()) return current;
  const double bound = query.GetDouble(0);  // NULL reads as 0: no statistics row
  return bound != 0.0 ? bound : current;
}

int FileInfo::LoadDbChannels(const wchar_t* path) {
  ClearGroups();
  if (!OpenReadOnly(path)) return -2;

  for (CChannelInfo& ch : channels) {
    CDbStmt query;
    if (!PrepareNameQuery(query, kChannelQuery, ch.name)) return -2;
    ch.id = 0;
    ch.messageId = 0;
    ch.matchedRows = 0;
    // Every matching row counts; a name that two messages match is counted
    // (and grouped) twice, which the caller sees as a count above the
    // number of script channels.
    while (query.Step()) {
      if (!ch.DoesChannelMatch(query.GetText(kColNetwork), query.GetText(kColMessage))) continue;
      CopyChannelRow(query, ch);
      if (ch.minTime < startTime) startTime = ch.minTime;
      if (ch.maxTime > endTime) endTime = ch.maxTime;
      byMessageId[ch.messageId].AddChannel(&ch);
      byTable[ch.tableName].AddChannel(&ch);
      ++ch.matchedRows;
      ++numChannels;
    }
    if (ch.messageId == 0) ReportNotFound(ch.name);
  }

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
  if (!OpenReadOnly(path)) return -2;

  for (CChannelInfo& ch : channels) {
    bool resolved = false;
    ch.exactNames = false;
    for (const CChannelDefinition& alias : ch.aliases) {
      CDbStmt query;
      if (!PrepareNameQuery(query, kAliasQuery, alias.channelName)) return -2;
      ch.id = 0;
      ch.messageId = 0;
      while (query.Step()) {
        std::string rowNetwork = query.GetText(0);
        std::string rowMessage = query.GetText(1);
        if (!MatchName(alias.message, rowMessage) || !MatchName(alias.network, rowNetwork)) continue;
        ch.name = alias.channelName;
        ch.message = std::move(rowMessage);
        ch.network = std::move(rowNetwork);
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
  if (mask.size() != channels.size()) return false;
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
