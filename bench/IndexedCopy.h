#pragma once
// A copy of a benchmark database with the TIME_VAL index on its first
// message, as a forced-rate export leaves a database: the case the jumps are
// compared with. The database as built has no such index.

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "signaldb/SignalDbSchema.h"

inline void WriteIndexedCopy(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  const bool ok = sqlite3_open(to.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, signaldb::CreateTimeIndexSql(1).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!ok) throw std::runtime_error("cannot index " + to);
}

// Whether the database holds any index: the plain one must not.
inline bool HasIndex(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  bool any = true;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'", -1, &st, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    any = sqlite3_column_int(st, 0) != 0;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return any;
}
