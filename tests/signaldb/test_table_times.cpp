// Time lookups in one data table (CTableTimes): every answer equals the SQL
// aggregate over the same rows, on tables in rowid order and out of it, with
// repeated times, rowid gaps over the whole signed range, integer, NULL and
// text times, no rows, and TIME_VAL indexes; lookups on an ordered table
// cost a few b-tree searches, not a scan; and so do the export's per-sample
// time lookups.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "SignalDbFixture.h"
#include "foundation/CppSQLite3U.h"
#include "foundation/LibUtils.h"
#include "signaldb/DbExport.h"
#include "signaldb/SignalDbSchema.h"
#include "signaldb/TableTimes.h"

using signaldb::CTableTimes;
using tlbtest::TempDir;

namespace {

constexpr double kNone = CTableTimes::kNone;

class Db {
 public:
  explicit Db(const std::string& path = ":memory:") { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Db() { sqlite3_close_v2(db); }
  void Exec(const std::string& sql) const {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
    sqlite3_free(error);
  }
  // The aggregate's value with t bound; kNone for NULL.
  double Value(const std::string& sql, double t = 0) const {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    if (sqlite3_bind_parameter_count(st) > 0) sqlite3_bind_double(st, 1, t);
    double v = kNone;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) v = sqlite3_column_double(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  sqlite3* db = nullptr;
};

struct Table {
  const char* label;
  const char* rows;  // SQL run after "CREATE TABLE T (TIME_VAL, Signal1)"
  bool byRowid;       // times in rowid order and no index to answer instead
  const char* rowNumber = "rowid";  // a name of the row number no column shadows
};

// Thresholds around every time the table holds, and the extremes.
std::set<double> Thresholds(const Db& d) {
  std::set<double> ts{-1e300, 1e300, -INFINITY, INFINITY, 0.0, -0.5};
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(d.db, "SELECT DISTINCT TIME_VAL FROM T WHERE typeof(TIME_VAL) IN ('real', 'integer')", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const double t = sqlite3_column_double(st, 0);
    for (double x : {t, t - 0.25, t + 0.25, std::nextafter(t, -INFINITY), std::nextafter(t, INFINITY)}) ts.insert(x);
  }
  sqlite3_finalize(st);
  return ts;
}

// Every lookup, for thresholds around every time of T and twice (once
// searched, once from the remembered split), against the aggregates over
// T's rows as d sees them; rowids are checked through rowNumber.
void ExpectAggregateAnswers(CTableTimes& times, const Db& d, bool byRowid, const std::string& rowNumber) {
  EXPECT_EQ(times.SearchesRowids(), byRowid);
  double v = 0;
  ASSERT_TRUE(times.First(v));
  EXPECT_EQ(v, d.Value("SELECT MIN(TIME_VAL) FROM T"));
  ASSERT_TRUE(times.Last(v));
  EXPECT_EQ(v, d.Value("SELECT MAX(TIME_VAL) FROM T"));
  std::set<double> ts = Thresholds(d);
  ts.insert(std::numeric_limits<double>::quiet_NaN());
  for (int round = 0; round < 2; ++round) {
    for (double t : ts) {
      SCOPED_TRACE(t);
      ASSERT_TRUE(times.EarliestFrom(t, false, v));
      EXPECT_EQ(v, d.Value("SELECT MIN(TIME_VAL) FROM T WHERE TIME_VAL >= ?", t));
      ASSERT_TRUE(times.EarliestFrom(t, true, v));
      EXPECT_EQ(v, d.Value("SELECT MIN(TIME_VAL) FROM T WHERE TIME_VAL > ?", t));
      ASSERT_TRUE(times.LatestUpTo(t, v));
      EXPECT_EQ(v, d.Value("SELECT MAX(TIME_VAL) FROM T WHERE TIME_VAL <= ?", t));
      int64_t rowid = 0;
      const bool found = times.LastRowOfEarliestFrom(t, rowid);
      const double earliest = d.Value("SELECT MIN(TIME_VAL) FROM T WHERE TIME_VAL >= ?", t);
      EXPECT_EQ(found, byRowid && earliest != kNone);
      if (found) {
        EXPECT_EQ(times.RowNumber(), rowNumber);
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT MAX(" + rowNumber + ") FROM T WHERE TIME_VAL = ?";
        ASSERT_EQ(sqlite3_prepare_v2(d.db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_double(st, 1, earliest);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        EXPECT_EQ(rowid, sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
      }
    }
  }
}

}  // namespace

TEST(TableTimes, EveryLookupAnswersWhatTheAggregateGives) {
  const Table tables[] = {
      {"repeated times in rowid order",
       "INSERT INTO T VALUES (1, 1), (1, 2), (1.5, 3), (2, 4), (2, 5), (2, 6), (7, 7), (7.5, 8), (7.5, 9)", true},
      {"one row", "INSERT INTO T VALUES (3, 1)", true},
      {"one time", "INSERT INTO T VALUES (3, 1), (3, 2), (3, 3)", true},
      {"no rows", "", true},
      {"rowid gaps over the signed range",
       "INSERT INTO T (rowid, TIME_VAL) VALUES (-9223372036854775808, -4), (-5000000000, -4), (-3, -1), (0, 0),"
       "(2, 0), (1000, 2.5), (1001, 2.5), (4611686018427387904, 9), (9223372036854775806, 9),"
       "(9223372036854775807, 12)",
       true},
      {"integer times", "INSERT INTO T VALUES (1, 1), (2, 2), (2.5, 3), (3, 4), (3, 5)", true},
      {"negative zero after zero", "INSERT INTO T VALUES (0.0, 1), (-0.0, 2), (1, 3)", true},
      {"a row out of order", "INSERT INTO T VALUES (1, 1), (3, 2), (2, 3), (4, 4)", false},
      {"out of order, with the time index",
       "INSERT INTO T VALUES (5, 1), (1, 2), (3, 3), (3, 4), (0, 5); CREATE INDEX I ON T (TIME_VAL)", false},
      {"in order, with the time index", "INSERT INTO T VALUES (1, 1), (2, 2), (2, 3); CREATE INDEX I ON T (TIME_VAL)",
       true},
      {"in order, with a descending time index",
       "INSERT INTO T VALUES (1, 1), (2, 2), (2, 3), (4, 4); CREATE INDEX I ON T (TIME_VAL DESC)", true},
      {"in order, with an index holding TIME_VAL second",
       "INSERT INTO T VALUES (1, 9), (2, 8), (2, 7); CREATE INDEX I ON T (Signal1, TIME_VAL)", true},
      {"a NULL time", "INSERT INTO T VALUES (1, 1), (NULL, 2), (3, 3)", false},
      {"a text time", "INSERT INTO T VALUES (1, 1), (2, 2); INSERT INTO T VALUES ('x', 3)", false},
      {"integers beyond 2^53",
       "INSERT INTO T (rowid, TIME_VAL) VALUES (1, 9007199254740993), (2, 9007199254740992)", false},
      // Columns that take the row number's names, numbering the rows
      // backwards: a search reading them would go the wrong way.
      {"a column named rowid",
       "INSERT INTO T VALUES (1, 1), (1, 2), (2, 3), (3, 4), (5, 5), (8, 6); ALTER TABLE T ADD COLUMN rowid;"
       "UPDATE T SET rowid = 100 - _rowid_",
       true, "_rowid_"},
      {"columns named ROWID and _rowid_",
       "INSERT INTO T VALUES (1, 1), (1, 2), (2, 3), (3, 4), (5, 5), (8, 6); ALTER TABLE T ADD COLUMN ROWID;"
       "ALTER TABLE T ADD COLUMN _rowid_; UPDATE T SET ROWID = 100 - oid, _rowid_ = 100 - oid",
       true, "oid"},
      {"a generated column named rowid",
       "INSERT INTO T VALUES (1, 1), (1, 2), (2, 3), (3, 4), (5, 5), (8, 6);"
       "ALTER TABLE T ADD COLUMN rowid AS (100 - Signal1)",
       true, "_rowid_"},
      {"columns taking every name of the row number",
       "INSERT INTO T VALUES (1, 1), (1, 2), (2, 3), (3, 4), (5, 5), (8, 6); ALTER TABLE T ADD COLUMN rowid;"
       "ALTER TABLE T ADD COLUMN _rowid_; ALTER TABLE T ADD COLUMN oid AS (-Signal1);"
       "UPDATE T SET rowid = -Signal1, _rowid_ = -Signal1",
       false},
  };
  for (const Table& table : tables) {
    SCOPED_TRACE(table.label);
    Db d;
    // No declared type: integers and texts stay what they were written as.
    d.Exec("CREATE TABLE T (TIME_VAL, Signal1)");
    if (*table.rows != '\0') d.Exec(table.rows);
    if (std::string(table.label) == "integer times") {
      ASSERT_EQ(d.Value("SELECT COUNT(*) FROM T WHERE typeof(TIME_VAL) = 'integer'"), 4);
    }
    CTableTimes times(d.db, "T");
    ExpectAggregateAnswers(times, d, table.byRowid, table.rowNumber);
  }
}

// What another connection commits after a table was learnt: the lookups
// then answer for the rows as they are, with the row number under a name
// no column has taken since.
TEST(TableTimes, LookupsFollowWhatAnotherConnectionCommits) {
  const struct {
    const char* label;
    const char* change;
    bool byRowid;  // after the change
    const char* rowNumber = "rowid";
  } changes[] = {
      {"a row appended half a second after the last", "INSERT INTO T VALUES (16.4, -1)", true},
      {"the last 100 rows deleted", "DELETE FROM T WHERE rowid > 60", true},
      {"a row inserted out of time order", "INSERT INTO T VALUES (3.05, -1)", false},
      {"the first row moved behind the last", "UPDATE T SET rowid = 1000 WHERE rowid = 1", false},
      {"a column named rowid, numbering the rows backwards",
       "ALTER TABLE T ADD COLUMN rowid; UPDATE T SET rowid = 1000 - _rowid_", true, "_rowid_"},
      {"columns taking every name of the row number",
       "ALTER TABLE T ADD COLUMN rowid; ALTER TABLE T ADD COLUMN _rowid_; ALTER TABLE T ADD COLUMN oid AS (-Signal1);"
       "UPDATE T SET rowid = -Signal1, _rowid_ = -Signal1",
       false},
      {"the time index made", "CREATE INDEX I ON T (TIME_VAL)", true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.File("t.db");
    Db writer(path);
    writer.Exec("CREATE TABLE T (TIME_VAL DOUBLE, Signal1)");
    writer.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 160) "
        "INSERT INTO T SELECT (i - 1) / 10.0, i FROM n");
    Db reader(path);
    CTableTimes times(reader.db, "T");
    // Learnt, with a split remembered at the end and one inside.
    double v = 0;
    ASSERT_TRUE(times.LatestUpTo(1e9, v));
    ASSERT_EQ(v, 15.9);
    ASSERT_TRUE(times.EarliestFrom(3.01, false, v));
    ASSERT_EQ(v, 3.1);
    ASSERT_TRUE(times.SearchesRowids());
    writer.Exec(c.change);
    // One read of the changed file for all the checks, instead of a lock
    // taken and released per query.
    reader.Exec("BEGIN");
    ExpectAggregateAnswers(times, reader, c.byRowid, c.rowNumber);
    reader.Exec("COMMIT");
  }
}

// The pass that learns a table's order counts its rows and names the first
// row, in rowid order, whose time breaks the order: no finite number, or
// smaller than the one before it, also where an index holds the times in
// another order. A table whose times break the order is answered by the
// aggregates.
TEST(TableTimes, ThePassNamesTheFirstRowThatBreaksTheOrder) {
  using Kind = signaldb::TimeBreak::Kind;
  const struct {
    const char* label;
    const char* rows;  // SQL run after "CREATE TABLE T (TIME_VAL, Signal1)"
    bool made;
    uint64_t count;
    Kind kind;
    int64_t row;
    double time, previous;  // for kBackwards
    bool byRowid;
  } tables[] = {
      {"in order, repeated times", "INSERT INTO T VALUES (1, 1), (1, 2), (2, 3)", true, 3, Kind::kNone, 0, 0, 0, true},
      {"no rows", "", true, 0, Kind::kNone, 0, 0, 0, true},
      {"a late row", "INSERT INTO T VALUES (1, 1), (2, 2), (152, 3), (3, 4), (4, 5), (1, 6)", true, 6,
       Kind::kBackwards, 4, 3, 152, false},
      {"an early row, rowids with gaps", "INSERT INTO T (rowid, TIME_VAL) VALUES (10, 1), (20, 3), (35, 2.5), (40, 4)",
       true, 4, Kind::kBackwards, 35, 2.5, 3, false},
      {"a NULL time", "INSERT INTO T VALUES (1, 1), (NULL, 2), (0, 3)", true, 3, Kind::kNotANumber, 2, 0, 0, false},
      {"a text time", "INSERT INTO T VALUES (1, 1), ('12abc', 2), (3, 3)", true, 3, Kind::kNotANumber, 2, 0, 0, false},
      {"a blob time", "INSERT INTO T VALUES (1, 1), (x'00', 2)", true, 2, Kind::kNotANumber, 2, 0, 0, false},
      {"an infinite last time", "INSERT INTO T VALUES (1, 1), (2, 2), (9e999, 3)", true, 3, Kind::kNotANumber, 3, 0, 0,
       false},
      {"an infinite first time, then one that falls", "INSERT INTO T VALUES (-9e999, 1), (2, 2), (1, 3)", true, 3,
       Kind::kNotANumber, 1, 0, 0, false},
      {"integers beyond 2^53, in order",
       "INSERT INTO T (rowid, TIME_VAL) VALUES (1, 9007199254740992), (2, 9007199254740993)", true, 2, Kind::kNone, 0,
       0, 0, false},
      {"out of order, with the time index", "INSERT INTO T VALUES (5, 1), (1, 2); CREATE INDEX I ON T (TIME_VAL)",
       true, 2, Kind::kBackwards, 2, 1, 5, false},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.label);
    Db d;
    d.Exec("CREATE TABLE T (TIME_VAL, Signal1)");
    if (*t.rows != '\0') d.Exec(t.rows);
    CTableTimes times(d.db, "T");
    EXPECT_FALSE(times.LastPass().made);
    EXPECT_EQ(times.SearchesRowids(), t.byRowid);
    const CTableTimes::Pass& pass = times.LastPass();
    EXPECT_EQ(pass.made, t.made);
    if (!t.made) continue;
    EXPECT_EQ(pass.rows, t.count);
    EXPECT_EQ(pass.firstBreak.kind, t.kind);
    if (t.kind == Kind::kNone) continue;
    EXPECT_EQ(pass.firstBreak.row, t.row);
    if (t.kind == Kind::kBackwards) {
      EXPECT_EQ(pass.firstBreak.time, t.time);
      EXPECT_EQ(pass.firstBreak.previous, t.previous);
    }
  }
}

TEST(TableTimes, AMissingTableReportsSqlitesError) {
  Db d;
  CTableTimes times(d.db, "Nowhere");
  EXPECT_FALSE(times.SearchesRowids());
  double v = 0;
  EXPECT_FALSE(times.EarliestFrom(1.0, false, v));
  EXPECT_EQ(times.ErrorCode(), SQLITE_ERROR);
  EXPECT_NE(times.ErrorText().find("Nowhere"), std::string::npos) << times.ErrorText();
  int64_t rowid = 0;
  EXPECT_FALSE(times.LastRowOfEarliestFrom(1.0, rowid));
}

// After the one pass that learns the table, a lookup costs a few b-tree
// searches: SQLite's virtual machine runs far fewer instructions for 20
// lookups than for one scan of the table.
TEST(TableTimes, LookupsInAnOrderedTableDoNotScanIt) {
  const struct {
    const char* label;
    const char* time;  // of row i
    double (*threshold)(int k);
  } layouts[] = {
      {"steady rate", "1000 + i / 4 * 0.01", [](int k) { return 1000 + (k * 7919 % 50000) * 0.01 + 0.005; }},
      // A burst of rows a microsecond apart, then rows ten seconds apart.
      {"burst, then sparse", "CASE WHEN i < 190000 THEN 1000 + i * 1e-6 ELSE 2000 + (i - 190000) * 10 END",
       [](int k) {
         return k % 2 ? 1000 + (k * 7919 % 190000) * 1e-6 + 3e-7 : 2000 + (k * 7919 % 10000) * 10 + 5.0;
       }},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.label);
    Db d;
    d.Exec("CREATE TABLE T (TIME_VAL DOUBLE, Signal1)");
    d.Exec(std::string("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199999) "
                       "INSERT INTO T SELECT ") +
           layout.time + ", i FROM n");
    long steps = 0;
    sqlite3_progress_handler(
        d.db, 1,
        [](void* counter) {
          ++*static_cast<long*>(counter);
          return 0;
        },
        &steps);
    CTableTimes times(d.db, "T");
    ASSERT_TRUE(times.SearchesRowids());
    const long scan = steps;
    ASSERT_GT(scan, 200000);
    long lookups = 0;
    for (int k = 0; k < 20; ++k) {
      const double t = layout.threshold(k);
      double latest = 0, after = 0;
      int64_t rowid = 0;
      const long before = steps;
      ASSERT_TRUE(times.LatestUpTo(t, latest));
      ASSERT_TRUE(times.EarliestFrom(t, true, after));
      ASSERT_TRUE(times.LastRowOfEarliestFrom(t, rowid));
      lookups += steps - before;
      EXPECT_EQ(latest, d.Value("SELECT MAX(TIME_VAL) FROM T WHERE TIME_VAL <= ?", t)) << t;
      EXPECT_EQ(after, d.Value("SELECT MIN(TIME_VAL) FROM T WHERE TIME_VAL > ?", t)) << t;
    }
    sqlite3_progress_handler(d.db, 0, nullptr, nullptr);
    EXPECT_LT(lookups * 20, scan) << "20 lookups ran " << lookups << " instructions, a scan " << scan;
  }
}

// The export's per-sample time lookups (GetNearestTimestamp, a forced rate
// asked by TIME_VAL) on a read-only database without the time index: for
// rising sample times they answer the aggregates, on a table in order with
// repeated times and rowid gaps and on one out of order; in the ordered
// table, after the first lookup, 40 of them cost less SQLite work than one
// scan.
TEST(TableTimes, ExportLookupsAnswerTheAggregatesWithoutScanningOrderedTables) {
  TempDir dir;
  const std::string db = dir.File("rate.db");
  const double S = 400000000.0;
  constexpr size_t kRows = 50000;
  tlbtest::FxDatabase layout;
  tlbtest::FxMessage ordered = tlbtest::Msg("A", "N", {tlbtest::Sig("a")}, {});
  ordered.generatedRows = kRows;
  ordered.generate = [S](size_t i, double* row) {
    row[0] = S + static_cast<double>(i / 2) * 0.002;  // pairs of rows share a time
    row[1] = static_cast<double>(i);
  };
  layout.messages.push_back(ordered);
  layout.messages.push_back(tlbtest::Msg("B", "N", {tlbtest::Sig("b")},
                                         {{S + 0.1, 10}, {S + 0.9, 11}, {S + 0.6, 12}, {S + 1.9, 13}, {S + 0.6, 14}}));
  tlbtest::WriteSignalDb(db, layout);
  {
    Db d;
    sqlite3_close(d.db);
    ASSERT_EQ(sqlite3_open(db.c_str(), &d.db), SQLITE_OK);
    // Gaps, same order: rowids from 10^12 on, 1000 * i^2 apart.
    d.Exec("UPDATE MessageData0001 SET rowid = rowid * rowid * 1000 + 1000000000000 WHERE rowid > 1");
  }
  CppSQLite3DB conn;
  conn.open(widestring(("file:" + db + "?mode=ro").c_str()).c_str(), false);
  ASSERT_EQ(sqlite3_db_readonly(conn.handle(), "main"), 1);
  CTrelBin context;
  std::vector<CArbDbInfo*> cursors;
  ASSERT_TRUE(LoadChannelsFromDatabase(conn, context, cursors));
  ASSERT_EQ(cursors.size(), 2u);
  Db check;
  sqlite3_close(check.db);
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &check.db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  long steps = 0;
  for (CArbDbInfo* cursor : cursors) {
    const int id = cursor->GetArb()->MessageId();
    SCOPED_TRACE(id);
    const std::string table = signaldb::DataTableName(id, 1);
    const double first = check.Value("SELECT MIN(TIME_VAL) FROM " + table);
    cursor->ResetTimestamps();
    for (int k = 0; k < 41; ++k) {
      const double t = S - 0.5 + k * (id == 1 ? 1.3 : 0.07);
      if (k == 1) {
        sqlite3_progress_handler(
            conn.handle(), 1,
            [](void* counter) {
              ++*static_cast<long*>(counter);
              return 0;
            },
            &steps);
      }
      const double nearest = cursor->GetNearestTimestamp(conn, t);
      EXPECT_EQ(cursor->GetNextTimestamp(), check.Value("SELECT MIN(TIME_VAL) FROM " + table + " WHERE TIME_VAL > ?", t))
          << t - S;
      if (t >= first) {
        EXPECT_EQ(nearest, check.Value("SELECT MAX(TIME_VAL) FROM " + table + " WHERE TIME_VAL <= ?", t)) << t - S;
      }
    }
    sqlite3_progress_handler(conn.handle(), 0, nullptr, nullptr);
    if (id == 1) {
      EXPECT_GT(steps, 0);
      EXPECT_LT(steps, static_cast<long>(kRows)) << "40 lookups ran " << steps << " instructions";
    }
  }
  for (CArbDbInfo* cursor : cursors) delete cursor;
}
