#pragma once
// Record times of one data table, found without an index on TIME_VAL.
//
// A database as the builder leaves it has no index on TIME_VAL, so an
// aggregate such as "SELECT MIN(TIME_VAL) ... WHERE TIME_VAL >= ?" reads the
// whole table. The builder writes rows in record order, so TIME_VAL stands
// in rowid order (no time breaks the order, signaldb/TimeOrder.h); in such a
// table a binary search over rowids (each probe a b-tree lookup, rowid gaps
// allowed) finds where any time falls in O(log n) lookups and without
// memory per row. A table whose times break the order (rows edited or
// inserted by other tools, a NULL or text TIME_VAL) is answered by the
// aggregate queries, each a scan. Either way every answer is the
// aggregate's.
//
// Rowid order is the one order the readers know a table by, whatever index
// another tool added: an index sorts rows by its own keys (descending, by a
// second column, by a collation), and a row read in its order would not be
// the row the builder wrote next. So whether the search may answer, and
// where a row query starts, is learnt by one pass over the times in rowid
// order, made by the first lookup that needs it, also where an index exists.
// A time lookup asked before that pass, on a table with an index SQLite
// answers the aggregates from (TIME_VAL first, collation BINARY, every
// row), is answered through the index and learns nothing (the span of a
// table at the open costs two index searches, no pass).
//
// What was learnt holds until another connection commits a change to the
// database (rows appended, deleted or inserted out of order, a column or
// index added): every lookup first asks SQLite whether one has (PRAGMA
// data_version, one step of a kept statement) and learns the table again if
// so. Changes made through db itself do not count; the readers' connections
// are read-only, and the export makes its time index before it looks a time
// up, and then only reads (an index changes no answer anyway). An owner that
// makes every lookup within one picture (a read transaction, ReadPicture),
// where no commit of another connection can show (the export), says so with
// Picture::kFixed and spares each lookup that question.
//
// The search names the row number by "rowid", "_rowid_" or "oid", the first
// that no column of the table shadows (RowNumberName); a table whose
// columns shadow all three is answered by the aggregates.
//
// Learning reads the table's columns and indexes, and the pass its first
// and last rows, unless the owner already read them in the same state of
// the database and handed them over (TableFacts, Know): a reader of
// thousands of tables then prepares no statement per table for them.
//
// The pass that learns the order also notes what it met, for whoever says
// what a table holds that the builder never writes (see Pass): the first
// time that breaks the order, and the number of rows.
//
// Both the sequential reader and the export look times up through this
// class, one object per data table and connection, used from one thread.
#include <sqlite3.h>

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "signaldb/TimeOrder.h"

namespace signaldb {

// The name under which SQL reaches the row number of a rowid table: "rowid",
// "_rowid_" or "oid", the first that no column of the table (one added by
// ALTER TABLE, say) takes for itself. Empty when columns take all three, or
// when the table's columns cannot be read. A column name that comes later
// shadows the name just the same, and statements prepared before then are
// prepared again by SQLite with the column in its place: ask again after a
// change to the schema.
[[nodiscard]] std::string RowNumberName(sqlite3* db, const std::string& table);
// The same name, from the names of every column of the table, generated ones
// included (pragma_table_xinfo's), for a reader that reads them anyway.
[[nodiscard]] std::string RowNumberNameAmong(const std::vector<std::string>& columns);

// A row of a table: its row number and its time (TIME_VAL read as a double).
struct RowTime {
  int64_t rowid = 0;
  double time = 0.0;
};

// What an owner read of a table in one picture of the database, handed to
// the table's lookups (CTableTimes::Know) so that they do not read it again:
// with thousands of tables, each statement prepared per table costs a
// lookup among all of their names.
struct TableFacts {
  int64_t dataVersion = 0;  // PRAGMA data_version in that picture
  std::string rowNumber;    // as RowNumberName names it
  // False only where the schema holds no index of the table at all, and the
  // table is no WITHOUT ROWID table (whose key is an index of its own).
  bool mayHaveTimeIndex = true;
  // Whether the rows of the smallest and largest row number were read (a
  // table without rows has none).
  bool endsRead = false;
  RowTime first;
  RowTime last;
};

class CTableTimes {
 public:
  // Stands for "no row qualifies" (the no-value marker of the readers).
  static constexpr double kNone = DBL_MAX;

  // Whether another connection's commit can show between lookups.
  enum class Picture {
    kFollowsCommits,  // it can: each lookup checks, and learns the table again
    kFixed,           // it cannot: every lookup runs in one picture of db
  };

  // db is borrowed and must outlive this object; nothing is read yet.
  CTableTimes(sqlite3* db, std::string table, Picture picture = Picture::kFollowsCommits);
  ~CTableTimes();
  CTableTimes(const CTableTimes&) = delete;
  CTableTimes& operator=(const CTableTimes&) = delete;

  // What the owner read of the table (see TableFacts). The next learning
  // that finds db at facts.dataVersion takes the row number's name, the
  // index question and the end rows from there instead of reading them;
  // one at another version (after another connection's commit) reads them
  // itself. Only for Picture::kFollowsCommits, which reads the version.
  void Know(const TableFacts& facts);

  // Each lookup answers false when the table cannot be read (ErrorCode and
  // ErrorText then tell why), else sets time to the aggregate's value, or to
  // kNone when no row qualifies.
  //
  // MIN(TIME_VAL) of the rows with TIME_VAL >= t, or > t when strictlyAfter.
  [[nodiscard]] bool EarliestFrom(double t, bool strictlyAfter, double& time);
  // MAX(TIME_VAL) of the rows with TIME_VAL <= t.
  [[nodiscard]] bool LatestUpTo(double t, double& time);
  // MIN(TIME_VAL) and MAX(TIME_VAL) of the whole table.
  [[nodiscard]] bool First(double& time);
  [[nodiscard]] bool Last(double& time);

  // Where lookups search rowids: the rowid of the last row
  // of the earliest time at or after t, so that a row query started there
  // ("WHERE <RowNumber()> >= ?") stands on that time and reads on past it.
  // False where the aggregates answer, no row lies at or after t, or the
  // table cannot be read.
  [[nodiscard]] bool LastRowOfEarliestFrom(double t, int64_t& rowid);

  // Whether lookups search rowids: some name reaches the table's row
  // number, and no time breaks the order in rowid order (and none is an
  // integer beyond 2^53, whose order a double may not keep). The first
  // call, and (kFollowsCommits) the first after another connection changed
  // the database, reads the table's times once, whatever index it has.
  [[nodiscard]] bool SearchesRowids();

  // The name by which SQL reaches the row number (RowNumberName, as of the
  // last learning, which every lookup brings up to date); empty when no
  // name is free, or the learning could not read the table's columns.
  [[nodiscard]] const std::string& RowNumber() const { return m_rowNumber; }

  // What the last pass over the table's times met. The pass runs when a
  // lookup first needs the table's order (see SearchesRowids) and some name
  // reaches its row number, and runs again whenever the table is learnt
  // again; it reads every row in rowid order.
  struct Pass {
    bool made = false;    // false: no pass has read the whole table
    uint64_t rows = 0;    // the rows it read
    TimeBreak firstBreak;  // in rowid order; kNone for none
  };
  [[nodiscard]] const Pass& LastPass() const { return m_pass; }

  [[nodiscard]] int ErrorCode() const { return m_error; }
  [[nodiscard]] const std::string& ErrorText() const { return m_errorText; }

 private:
  using Row = RowTime;
  // Two neighbouring rows around a threshold: below is the last row outside
  // the predicate (time > x, or time >= x), above the first row inside it.
  struct Split {
    bool hasBelow = false;
    bool hasAbove = false;
    Row below;
    Row above;
  };

  enum class Order { kUnknown, kByRowid, kByAggregate };

  bool Fail();
  [[nodiscard]] bool FollowsCommits() const { return m_picture == Picture::kFollowsCommits; }
  bool ReadDataVersion(int64_t& version);
  void Forget();
  // Brings what is known of the table up to date: after another
  // connection's commit it is forgotten; then the row number's name and
  // the index are looked up once more (no pass).
  void Learn();
  // Whether an index answers the aggregates with b-tree searches.
  bool HasTimeIndex();
  // Whether a lookup is answered by an aggregate: without a pass where an
  // index answers and the order is not known yet, else where the pass
  // found the search unsound.
  bool AnswersByAggregate();
  bool EndRow(bool last, Row& row);
  // m_first and m_last for a table with rows.
  bool ReadEnds();
  void Scan();
  bool RowAtPlace(uint64_t place, int64_t& rowid);
  bool Find(double x, bool inclusive, Split& split);
  bool Probe(int64_t from, Row& row);
  bool Aggregate(sqlite3_stmt*& stmt, const char* head, const char* condition, const double* t, double& time);

  sqlite3* m_db;  // borrowed
  std::string m_table;
  Picture m_picture;
  bool m_learnt = false;  // m_dataVersion, m_rowNumber and m_indexed hold
  Order m_order = Order::kUnknown;  // kUnknown until a pass
  int64_t m_dataVersion = 0;  // the database's, when the table was learnt
  std::string m_rowNumber;
  bool m_indexed = false;
  TableFacts m_facts;       // the owner's, where m_hasFacts
  bool m_hasFacts = false;
  bool m_endsKnown = false;  // this learning took m_first and m_last from m_facts
  Pass m_pass;
  bool m_empty = true;
  Row m_first;  // the rows of the smallest and largest rowid
  Row m_last;
  // The last split found: a later threshold that falls between the same two
  // rows (rising sample times, a landing time asked again to position on
  // it) is answered without SQL.
  Split m_cache;
  bool m_cached = false;
  sqlite3_stmt* m_version = nullptr;  // owned; every statement below as well
  sqlite3_stmt* m_probe = nullptr;
  sqlite3_stmt* m_from = nullptr;
  sqlite3_stmt* m_after = nullptr;
  sqlite3_stmt* m_upTo = nullptr;
  sqlite3_stmt* m_min = nullptr;
  sqlite3_stmt* m_max = nullptr;
  int m_error = SQLITE_OK;
  std::string m_errorText;
};

}  // namespace signaldb
