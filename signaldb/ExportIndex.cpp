#include "signaldb/ExportIndex.h"

#include <sqlite3.h>

using namespace dbexport;

bool CreateIndices(CppSQLite3DB& db, std::map<intptr_t, CArbitration*>& messages, ExportProgressFn progress) {
  ShowProgress("Creating indices");
  Progress report(progress);
  // The index only speeds up lookups: it is made when the database lets it
  // be made at once, and never waited for (a reader holding the file would
  // otherwise hold the export up for the whole busy time-out).
  const int waitMs = db.busyTimeout();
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
      // Building the index reads the table.
      ReadingTable(Sql(L"MessageData%04d", id), [&] {
        CppSQLite3Statement create = db.compileStatement(
            Sql(L"CREATE INDEX IF NOT EXISTS MessageIndex%04d ON MessageData%04d (TIME_VAL)", id, id));
        create.execDML();
      });
    } catch (const CppSQLite3Exception& e) {
      switch (e.errorCode() & 0xFF) {
        case SQLITE_BUSY:      // another connection reads or writes
        case SQLITE_LOCKED:
        case SQLITE_READONLY:  // write-protected file
        case SQLITE_CANTOPEN:  // no journal can be made beside it
        case SQLITE_PERM:
        case SQLITE_FULL:
        case SQLITE_SCHEMA:    // schema changes by others outlasted SQLite's re-preparing
          return false;
        default:
          throw;
      }
    }
  }
  return true;
}
