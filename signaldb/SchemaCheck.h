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
// data tables it will read; none costs anything per row, and none refuses
// what SQLite reads whole and the readers can place.
//
// Every check reads through the connection, never the file itself:
// closing another descriptor of a database drops the process's locks on it.
//
// The lines name the database as dbName gives it ("Channels of trip.db is
// a view, ..."); an empty dbName leaves it out ("Channels is a view, ...",
// "the database file is cut short: ..."), for a caller whose own line names
// the database.
#include <sqlite3.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "signaldb/TableTimes.h"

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

// One channel that a data table is read for: the column it reads is
// SignalColumnName(messageChannel).
struct ColumnUse {
  std::string channel;
  int messageChannel = 0;
};

// The tables and views of a database's main schema, read with one query,
// so that checking the thousands of data tables of a large database costs
// one lookup each. Checks answer as the schema stood when Read ran.
class SchemaCatalogue {
 public:
  SchemaCatalogue() = default;
  ~SchemaCatalogue();
  SchemaCatalogue(const SchemaCatalogue&) = delete;
  SchemaCatalogue& operator=(const SchemaCatalogue&) = delete;

  // REQUIRES: db outlives this catalogue.
  [[nodiscard]] SchemaVerdict Read(sqlite3* db);

  // Whether `table` (a name, matched as SQL matches names) is a plain table
  // of the main schema. A name that no table or view has passes: the query
  // that reads it then says "no such table", as it always has.
  [[nodiscard]] SchemaVerdict CheckPlainTable(const std::string& table, const std::string& dbName) const;

  // A data table before it is read: a plain table with a TIME_VAL column
  // and the column of every use. An absent table passes (its channels show
  // no values, and each read says why). One pragma per table, whatever the
  // number of uses. Where facts is given, the columns read and the indexes
  // that Read saw fill its rowNumber and mayHaveTimeIndex, for the table's
  // lookups (its other fields are left alone).
  [[nodiscard]] SchemaVerdict CheckDataTable(const std::string& table, const std::vector<ColumnUse>& uses,
                                             const std::string& dbName, TableFacts* facts = nullptr);
  // Finalizes the statement CheckDataTable keeps: a connection with one left
  // cannot be closed.
  void Release();

 private:
  struct Object {
    std::string name;  // as the schema spells it
    std::string type;  // "table" or "view"
    long long rootPage = 0;
    bool createsPlainTable = false;
  };
  std::map<std::string, Object> objects_;  // by the name folded as SQL folds names
  std::set<std::string> indexed_;          // the tables some index is on, folded alike
  sqlite3* db_ = nullptr;                  // borrowed
  sqlite3_stmt* columns_ = nullptr;        // owned: one data table's column names
};

// "<table>.<row number>": the term that orders a table's rows as a scan of
// the table gives them. Empty for a table without row numbers (WITHOUT
// ROWID, whose scan follows its key) or whose columns take every name of
// the row number ("rowid", "_rowid_", "oid").
[[nodiscard]] std::string RowOrderTerm(sqlite3* db, const std::string& table);

// Whether the file holds every page the database counts. Bytes after the
// last page are no fault: SQLite reads the file whole and ignores them. In
// WAL mode the main file may lack pages that the WAL holds, so the check is
// left out there.
// REQUIRES: a read transaction is open on db, so that the page count and
// the file size belong to one state of the file.
[[nodiscard]] SchemaVerdict CheckFileIsWhole(sqlite3* db, const std::string& dbName);

// The largest identifier that names a data table or column (Messages.ID,
// Channels.MessageId, Channels.MessageChannel): the readers hold them in
// int, and one cut to fewer bits would name another message's table or
// another channel's column.
inline constexpr long long kMaxIdentifier = 2147483647;
// Channels.ID only tells a channel found from one missing, and finds its
// ChannelStates rows: any whole number from 1 on is one.
inline constexpr long long kMaxChannelId = 9223372036854775807LL;

// Reads the cell as an identifier from 1 to max: an INTEGER, or a REAL or
// TEXT that holds exactly such a whole number once SQLite's numeric
// affinity has been applied to it (5.0, '5', ' 5 ', '5.0', '5e0': what a
// join on an INTEGER column matches to 5). False, with held saying what the
// cell holds as stored ("NULL", "0", "4294967297", "'7x' (TEXT)",
// "7.5 (REAL)", "a blob of 3 bytes"), for anything else.
// REQUIRES: the last step of stmt gave a row.
[[nodiscard]] bool ReadIdentifier(sqlite3_stmt* stmt, int column, long long max, long long& id, std::string& held);
// The whole number the cell holds once numeric affinity is applied to it,
// as ReadIdentifier reads one, without a range: for the rows of ID 0.
// REQUIRES: the last step of stmt gave a row.
[[nodiscard]] bool WholeNumberOf(sqlite3_stmt* stmt, int column, long long& whole);

// "Channel <channel> of <db> has <column> <held>, not a whole number from 1
// to <max>"; column as "Channels.MessageChannel".
[[nodiscard]] std::string BadIdentifierLine(const std::string& dbName, const std::string& channel,
                                            const std::string& column, const std::string& held, long long max);

// How "Channels.Name = ?" with a text bound compares a Name cell with that
// text, under the column's collation (BINARY, NOCASE or RTRIM) and type:
// two texts compare equal exactly when their keys are equal. Lets a reader
// match every script channel against one pass over Channels.
class NameKeys {
 public:
  // Takes the collation and affinity of table.column; BINARY and TEXT when
  // SQLite cannot say.
  void Read(sqlite3* db, const char* table, const char* column);
  // The key of a script's name.
  [[nodiscard]] std::string OfText(const std::string& text) const;
  // The key of a cell; false for a cell that equals no text (NULL, a blob,
  // a number in a column without numeric affinity).
  [[nodiscard]] bool OfCell(sqlite3_stmt* stmt, int column, std::string& key) const;

 private:
  enum Collation { kBinary, kNoCase, kRTrim };
  Collation collation_ = kBinary;
  bool numeric_ = false;  // the column applies numeric affinity
};

}  // namespace signaldb
