#pragma once
// Record times of one data table, found without an index on TIME_VAL.
//
// A database as the builder leaves it has no index on TIME_VAL, so an
// aggregate such as "SELECT MIN(TIME_VAL) ... WHERE TIME_VAL >= ?" reads the
// whole table. The builder writes rows in record order, so TIME_VAL stands
// in rowid order (no time is smaller than the one before it); in such a
// table a binary search over rowids (each probe a b-tree lookup, rowid gaps
// allowed) finds where any time falls in O(log n) lookups and without
// memory per row. The first lookup on a table reads its times once to learn
// whether they are in order. A table with a TIME_VAL index (a forced-rate
// export makes one) skips that pass: SQLite answers the aggregates through
// the index. A table whose times are not in order (rows edited or inserted
// by other tools, a NULL or text TIME_VAL) is answered by the aggregate
// queries too, each a scan. Either way every answer is the aggregate's.
//
// Both the sequential reader and the export look times up through this
// class, one object per data table and connection, used from one thread.
#include <sqlite3.h>

#include <cfloat>
#include <cstdint>
#include <string>

namespace signaldb {

class CTableTimes {
 public:
  // Stands for "no row qualifies" (the no-value marker of the readers).
  static constexpr double kNone = DBL_MAX;

  // db is borrowed and must outlive this object; nothing is read yet.
  CTableTimes(sqlite3* db, std::string table);
  ~CTableTimes();
  CTableTimes(const CTableTimes&) = delete;
  CTableTimes& operator=(const CTableTimes&) = delete;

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
  // ("WHERE rowid >= ?") stands on that time and reads on past it. False
  // where the aggregates answer, no row lies at or after t, or the table
  // cannot be read.
  [[nodiscard]] bool LastRowOfEarliestFrom(double t, int64_t& rowid);

  // Whether lookups search rowids: the table has no TIME_VAL index, every
  // TIME_VAL is a number and none is smaller than the one before it in
  // rowid order. The first call reads the table's times once (unless an
  // index answers).
  [[nodiscard]] bool SearchesRowids();

  [[nodiscard]] int ErrorCode() const { return m_error; }
  [[nodiscard]] const std::string& ErrorText() const { return m_errorText; }

 private:
  struct Row {
    int64_t rowid = 0;
    double time = 0.0;
  };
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
  bool HasTimeIndex();
  bool EndRow(bool last, Row& row);
  void Scan();
  bool Find(double x, bool inclusive, Split& split);
  bool Probe(int64_t from, Row& row);
  bool Aggregate(sqlite3_stmt*& stmt, const char* head, const char* condition, const double* t, double& time);

  sqlite3* m_db;  // borrowed
  std::string m_table;
  Order m_order = Order::kUnknown;
  bool m_empty = true;
  Row m_first;  // the rows of the smallest and largest rowid
  Row m_last;
  // The last split found: a later threshold that falls between the same two
  // rows (rising sample times, a landing time asked again to position on
  // it) is answered without SQL.
  Split m_cache;
  bool m_cached = false;
  sqlite3_stmt* m_probe = nullptr;  // owned; every statement below as well
  sqlite3_stmt* m_from = nullptr;
  sqlite3_stmt* m_after = nullptr;
  sqlite3_stmt* m_upTo = nullptr;
  sqlite3_stmt* m_min = nullptr;
  sqlite3_stmt* m_max = nullptr;
  int m_error = SQLITE_OK;
  std::string m_errorText;
};

}  // namespace signaldb
