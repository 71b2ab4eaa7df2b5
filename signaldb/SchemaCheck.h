#pragma once
// Checks of a signal database's structure, for files that other tools
// edited or a disk damaged. A database is outside input: before the
// sequential reader (interface/FileInfo.cpp) or the export
// (signaldb/ExportCatalogue.cpp) reads an object, it makes sure that
//   - the object is a plain table: a view runs whatever query it holds (one
//     recursive view keeps every read of it busy for ever), a virtual table
//     whatever its module does;
//   - the identifiers of each channel row it reads fit where it keeps them,
//     so that no channel takes another's slot, column or table;
//   - the column a channel's row names is in the table it maps to;
//   - the file holds all of its pages: SQLite reads a page cut short as if
//     its missing bytes were zeros, without a word.
// Each check runs once, where a reader opens the database or learns which
// data tables it will read; none costs anything per row.
//
// Every check reads through the connection, never the file itself:
// closing another descriptor of a database drops the process's locks on it.
//
// The lines name the database as dbName gives it ("Channels of trip.db is
// a view, ..."); an empty dbName leaves it out ("Channels is a view, ...",
// "the database file is cut short: ..."), for a caller whose own line names
// the database.
#include <sqlite3.h>

#include <string>
#include <vector>

namespace signaldb {

// Switches off what a database file could otherwise make its readers'
// queries do: views and triggers (a signal database has none), functions
// and virtual tables that its schema names without SQLite knowing them to be
// harmless, and writes to the schema itself. Call it right after the open,
// before the first query that reads a table.
void DistrustSchema(sqlite3* db);

// What a check found.
struct SchemaVerdict {
  enum Kind {
    kPassed,
    kNotATable,  // text: the object and what it is instead
    kRefused,    // text: what else is wrong, naming the channel, table or file
    kUnreadable  // a query of the check failed: SQLite's code, text its message
  };
  Kind kind = kPassed;
  int code = SQLITE_OK;
  std::string text;

  [[nodiscard]] bool Passed() const { return kind == kPassed; }
};

// Whether `table` (a name, matched as SQL matches names) is a plain table of
// the main schema. A name that no table or view has passes: the query that
// reads it then says "no such table", as it always has.
[[nodiscard]] SchemaVerdict CheckPlainTable(sqlite3* db, const std::string& table, const std::string& dbName);

// One channel that a data table is read for: the column it reads is
// SignalColumnName(messageChannel).
struct ColumnUse {
  std::string channel;
  int messageChannel = 0;
};

// A data table before it is read: a plain table (CheckPlainTable) with a
// TIME_VAL column and the column of every use. An absent table passes (its
// channels show no values, and each read says why). One pragma, whatever
// the number of uses.
[[nodiscard]] SchemaVerdict CheckDataTable(sqlite3* db, const std::string& table, const std::vector<ColumnUse>& uses,
                                           const std::string& dbName);

// Whether the file holds every page the database counts, and only whole
// pages. In WAL mode the main file may lack pages that the WAL holds, so
// only its whole pages are checked there.
// REQUIRES: a read transaction is open on db, so that the page count and
// the file size belong to one state of the file.
[[nodiscard]] SchemaVerdict CheckFileIsWhole(sqlite3* db, const std::string& dbName);

// The largest identifier the readers keep: they hold IDs in int.
inline constexpr long long kMaxIdentifier = 2147483647;

// Reads the cell as an identifier: an SQLite INTEGER from 1 to
// kMaxIdentifier. False, with held saying what the cell holds ("NULL",
// "0", "4294967297", "'7'", "7.5", "a blob of 3 bytes"), for anything
// else: text and reals are refused, not converted.
// REQUIRES: the last step of stmt gave a row.
[[nodiscard]] bool ReadIdentifier(sqlite3_stmt* stmt, int column, int& id, std::string& held);

// "Channel <channel> of <db> has <column> <held>, not a whole number from 1
// to 2147483647"; column as "Channels.MessageChannel".
[[nodiscard]] std::string BadIdentifierLine(const std::string& dbName, const std::string& channel,
                                            const std::string& column, const std::string& held);

}  // namespace signaldb
