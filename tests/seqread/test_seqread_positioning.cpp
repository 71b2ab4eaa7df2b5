// Positioning of an open data file on databases as they are found: rows that
// share a time stamp, tables without the TIME_VAL index (as the builder
// leaves them) or with it, rowid gaps and rows out of time order (databases
// other tools edited), empty tables, and messages split over several data
// tables. Every answer is checked against SQL aggregates over the same rows.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SeqReadHelpers.h"
#include "SignalDbFixture.h"
#include "foundation/LibUtils.h"
#include "interface/HitExtraction.h"
#include "interface/ZELDataFileInterface.h"
#include "signaldb/DamageLines.h"

using namespace tlbtest;

namespace {

constexpr double M = kNoValue;

// The one value of a query with t bound to every parameter; M for NULL or no row.
double Query(sqlite3* db, const std::string& sql, double t) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  for (int i = 1; i <= sqlite3_bind_parameter_count(st); ++i) sqlite3_bind_double(st, i, t);
  double value = M;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) value = sqlite3_column_double(st, 0);
  sqlite3_finalize(st);
  return value;
}

std::vector<double> Times(sqlite3* db, const std::string& table) {
  std::vector<double> times;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT DISTINCT TIME_VAL FROM " + table).c_str(), -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) times.push_back(sqlite3_column_double(st, 0));
  sqlite3_finalize(st);
  return times;
}

class Positioning : public ::testing::Test {
 protected:
  TempDir dir;
};

}  // namespace

// What every kind of call shows of db, as text: what the open answers, a
// walk from the start, jumps each followed by steps (the answers, values and
// time stamps after each), the bytes a hit extraction writes, and every
// line printed on the way.
std::vector<std::string> EverythingRead(const std::string& db, const TempDir& dir) {
  std::vector<std::string> seen;
  auto note = [&seen](const std::string& what, double answer, const OpenedFile& f) {
    std::string text = what + ": " + std::to_string(answer - kStart);
    for (double v : f.Values()) text += " " + std::to_string(v);
    for (double t : f.Stamps()) text += " @" + (t == kNoValue ? std::string("M") : std::to_string(t - kStart));
    seen.push_back(text);
  };
  const std::string printed = Printed([&] {
    OpenedFile f(db, Script({{"a"}, {"b"}}));
    if (!f.ok()) return;
    note("open", kStart, f);
    for (double t = SetCursorsToStart(f.values, f.count); t != kNoValue; t = GetNextRecord(f.values, f.count)) {
      note("walk", t, f);
    }
    for (double t : {0.5, 0.505, 1.994, 3.0, 9.0}) {
      note("before " + std::to_string(t), JumpBeforeTimestamp(f.values, f.count, kStart + t), f);
      for (int i = 0; i < 3; ++i) note("step", GetNextRecord(f.values, f.count), f);
      note("after " + std::to_string(t), JumpAfterTimestamp(f.values, f.count, kStart + t), f);
      for (int i = 0; i < 3; ++i) note("step", GetNextRecord(f.values, f.count), f);
    }
  });
  const std::string out = dir.File("hits.mf4");
  const std::string hitList = R"({"Channels": [{"name": "a"}, {"name": "b"}], "HitList": [{"FilenameAndPath": ")" + db +
                              R"(", "Hits": [{"StartTime": 0.5, "EndTime": 1.5}, {"StartTime": 2.999, "EndTime": 3.1}]}]})";
  std::string hitLines = Printed([&] { seen.push_back("hits: " + std::to_string(OutputHitsToFile(hitList.c_str(), out.c_str()))); });
  std::ifstream written(out, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(written), {});
  // The times of writing: hd_start_time_ns 72 bytes into ##HD, fh_time_ns
  // 40 bytes into ##FH.
  for (const auto& [block, at] : {std::pair<const char*, size_t>{"##HD", 72}, {"##FH", 40}}) {
    const size_t found = bytes.find(block);
    if (found != std::string::npos && found + at + 8 <= bytes.size()) bytes.replace(found + at, 8, 8, '\0');
  }
  seen.push_back("hit output: " + bytes);
  seen.push_back("lines: " + printed);
  seen.push_back("hit lines: " + hitLines);
  return seen;
}

// An index another tool adds to a data table changes nothing the readers
// show: A (rows pairwise at one time, a falling within each pair) and B (no
// shared times) read with each index as without one: the open, the walk,
// jumps and the steps after them, the hit extraction's output, and the
// lines, none of which speaks of a break the rows do not hold. An index
// ordered by descending time, or by a column after TIME_VAL, would hand the
// rows over in its own order.
TEST_F(Positioning, AnIndexAnotherToolAddsChangesNothingTheReadersShow) {
  const struct {
    const char* label;
    const char* index;  // "%s" stands for each data table
    bool onA = true;    // false: B only (A shares times)
  } indexes[] = {
      {"on TIME_VAL, as a forced-rate export makes it", "CREATE INDEX I%s ON %s (TIME_VAL)"},
      {"on TIME_VAL descending", "CREATE INDEX I%s ON %s (TIME_VAL DESC)"},
      {"unique on TIME_VAL", "CREATE UNIQUE INDEX I%s ON %s (TIME_VAL)", false},
      {"on TIME_VAL and a signal", "CREATE INDEX I%s ON %s (TIME_VAL, Signal1)"},
      {"on TIME_VAL descending and a signal", "CREATE INDEX I%s ON %s (TIME_VAL DESC, Signal1 DESC)"},
      {"partial, on TIME_VAL descending", "CREATE INDEX I%s ON %s (TIME_VAL DESC) WHERE TIME_VAL IS NOT NULL"},
      {"on an expression of TIME_VAL", "CREATE INDEX I%s ON %s (-TIME_VAL)"},
      {"on TIME_VAL in another collation", "CREATE INDEX I%s ON %s (TIME_VAL COLLATE NOCASE DESC)"},
  };
  const struct {
    const char* label;
    const char* change;
  } recordings[] = {
      {"as built", ""},
      {"a row of A 150 s late", "UPDATE MessageData0001 SET TIME_VAL = TIME_VAL + 150 WHERE rowid = 101"},
  };
  for (const auto& r : recordings) {
    SCOPED_TRACE(r.label);
    FxDatabase layout;
    FxMessage a = Msg("A", "CAN1", {Sig("a")}, {});
    a.generatedRows = 600;
    a.generate = [](size_t i, double* row) {
      row[0] = kStart + static_cast<double>(i / 2) * 0.01;
      row[1] = 1000.0 - static_cast<double>(i);
    };
    FxMessage b = Msg("B", "CAN1", {Sig("b")}, {});
    b.generatedRows = 400;
    b.generate = [](size_t i, double* row) {
      row[0] = kStart + 0.004 + static_cast<double>(i) * 0.013;
      row[1] = static_cast<double>(i);
    };
    layout.messages = {a, b};
    const std::string db = dir.File("indexed.db");
    WriteSignalDb(db, layout);
    if (*r.change != '\0') Exec(db, r.change);
    const std::vector<std::string> plain = EverythingRead(db, dir);
    if (*r.change == '\0') {
      EXPECT_EQ(plain.back(), "hit lines: ");
      EXPECT_EQ(plain[plain.size() - 2], "lines: ");
    }
    for (const auto& index : indexes) {
      SCOPED_TRACE(index.label);
      std::string sql;
      for (const char* table : {"MessageData0001", "MessageData0002"}) {
        if (!index.onA && table == std::string("MessageData0001")) continue;
        char text[200];
        std::snprintf(text, sizeof text, index.index, table, table);
        sql += std::string(text) + ";";
      }
      Exec(db, sql);
      const std::vector<std::string> indexed = EverythingRead(db, dir);
      ASSERT_EQ(indexed.size(), plain.size());
      for (size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(indexed[i], plain[i]) << "entry " << i;
      }
      Exec(db, "DROP INDEX IMessageData0002;" + std::string(index.onA ? "DROP INDEX IMessageData0001;" : ""));
    }
  }
}

// A: rows pairwise at one time (1, 2 at s; 3, 4 at s+1; 5 at s+2; 6, 7 at
// s+3); B: s+0.5 (50), s+2.5 (60), already shown at the start. Rows sharing a time are passed in one step
// showing the later row, wherever the file was positioned: at the start,
// after either jump, and at the end, on the plain database, with the time
// index, and with rowid gaps.
TEST_F(Positioning, RowsSharingATimeAreOneStepAfterEveryPositioning) {
  const double s = kStart;
  const struct {
    const char* label;
    bool index;
    bool gaps;
  } variants[] = {{"as built", false, false}, {"with the time index", true, false}, {"with rowid gaps", false, true}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.label);
    FxDatabase layout;
    FxMessage a = Msg("A", "CAN1", {Sig("a")},
                      {Row(s, {1}), Row(s, {2}), Row(s + 1, {3}), Row(s + 1, {4}), Row(s + 2, {5}), Row(s + 3, {6}),
                       Row(s + 3, {7})});
    a.timeIndex = v.index;
    layout.messages.push_back(a);
    layout.messages.push_back(Msg("B", "CAN1", {Sig("b")}, {Row(s + 0.5, {50}), Row(s + 2.5, {60})}));
    const std::string db = dir.File(std::string(v.label) + ".db");
    WriteSignalDb(db, layout);
    if (v.gaps) {
      // Every row moves to a rowid 1000 further apart, same order.
      Exec(db, "UPDATE MessageData0001 SET rowid = rowid * 1000 + 7; UPDATE MessageData0002 SET rowid = rowid * 5000");
    }
    OpenedFile f(db, Script({{"a"}, {"b"}}));
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f.Values(), (std::vector<double>{2, 50}));
    EXPECT_EQ(f.Stamps(), (std::vector<double>{s, s + 0.5}));

    const struct {
      double t;
      std::vector<double> values, stamps;
    } walk[] = {{s + 1, {4, 50}, {s + 1, s + 0.5}}, {s + 2, {5, 50}, {s + 2, s + 0.5}},
                {s + 2.5, {5, 60}, {s + 2, s + 2.5}}, {s + 3, {7, 60}, {s + 3, M}},
                {M, {7, 60}, {s + 3, M}}};
    for (const auto& w : walk) {
      EXPECT_EQ(GetNextRecord(f.values, f.count), w.t);
      EXPECT_EQ(f.Values(), w.values);
      EXPECT_EQ(f.Stamps(), w.stamps);
    }

    enum Kind { kBefore, kAfter };
    const struct {
      const char* label;
      Kind kind;
      double t;
      double answer;
      std::vector<double> values;
      double next;
      std::vector<double> nextValues;
    } jumps[] = {
        {"before, on a shared time", kBefore, s + 1, s + 1, {4, 50}, s + 2, {5, 50}},
        {"before, after a shared time", kBefore, s + 1.5, s + 1, {4, 50}, s + 2, {5, 50}},
        {"after, onto a shared time", kAfter, s + 0.7, s + 1, {4, 50}, s + 2, {5, 50}},
        {"after, on a shared time", kAfter, s + 1, s + 1, {4, 50}, s + 2, {5, 50}},
        {"before, the shared first time", kBefore, s + 0.5, s + 0.5, {2, 50}, s + 1, {4, 50}},
        {"before, the shared last time", kBefore, s + 3, s + 3, {7, 60}, M, {7, 60}},
        {"after, onto the shared last time", kAfter, s + 2.2, s + 2.5, {5, 60}, s + 3, {7, 60}},
    };
    for (const auto& j : jumps) {
      SCOPED_TRACE(j.label);
      const double answer = j.kind == kBefore ? JumpBeforeTimestamp(f.values, f.count, j.t)
                                              : JumpAfterTimestamp(f.values, f.count, j.t);
      EXPECT_EQ(answer, j.answer);
      EXPECT_EQ(f.Values(), j.values);
      EXPECT_EQ(GetNextRecord(f.values, f.count), j.next);
      EXPECT_EQ(f.Values(), j.nextValues);
    }
  }
}

// One message per kind of table, each read through a script of its own
// channel: every jump answers what MIN/MAX over TIME_VAL give, stands on the
// last row of its time, and the step after it reaches the next time.
TEST_F(Positioning, JumpsAnswerWhatTheAggregatesGiveOnEveryKindOfTable) {
  const double s = kStart;
  // Times with repeats, in record order.
  std::vector<double> times;
  for (int i = 0; i < 300; ++i) times.push_back(s + 0.25 * (i / 3) + (i % 7 == 0 ? 0.125 : 0.0));
  std::sort(times.begin(), times.end());
  auto rows = [&](const std::vector<double>& t) {
    std::vector<std::vector<double>> r;
    for (size_t i = 0; i < t.size(); ++i) r.push_back(Row(t[i], {static_cast<double>(i)}));
    return r;
  };
  std::vector<double> shuffled = times;
  for (size_t i = 0; i + 5 < shuffled.size(); i += 5) std::swap(shuffled[i], shuffled[i + 4]);

  FxDatabase layout;
  layout.messages.push_back(Msg("Plain", "CAN1", {Sig("plain")}, rows(times)));
  FxMessage indexed = Msg("Indexed", "CAN1", {Sig("indexed")}, rows(times));
  indexed.timeIndex = true;
  layout.messages.push_back(indexed);
  layout.messages.push_back(Msg("Gaps", "CAN1", {Sig("gaps")}, rows(times)));
  layout.messages.push_back(Msg("Unordered", "CAN1", {Sig("unordered")}, rows(shuffled)));
  FxMessage unorderedIndexed = Msg("UnorderedIndexed", "CAN1", {Sig("unorderedIndexed")}, rows(shuffled));
  unorderedIndexed.timeIndex = true;
  layout.messages.push_back(unorderedIndexed);
  // More than 500 signals: the message's rows are split over two tables.
  FxMessage wide;
  wide.name = "Wide";
  wide.network = "CAN1";
  for (int i = 1; i <= 501; ++i) wide.signals.push_back(Sig("w" + std::to_string(i)));
  for (size_t r = 0; r < times.size(); ++r) {
    std::vector<double> row(501, 0.0);
    row[0] = static_cast<double>(r);
    row[500] = 1000.0 + static_cast<double>(r);
    wide.rows.push_back(Row(times[r], row));
  }
  layout.messages.push_back(wide);
  layout.messages.push_back(Msg("Empty", "CAN1", {Sig("empty")}, {}));
  const std::string db = dir.File("kinds.db");
  WriteSignalDb(db, layout);
  // Gaps: every eleventh row deleted, and the rest spread over rowids that
  // start negative, run on 1000 apart, then contiguously, and end at the top
  // of the range, in the same order.
  Exec(db,
       "CREATE TABLE Kept AS SELECT rowid AS r, TIME_VAL, Signal1 FROM MessageData0003 WHERE rowid % 11 != 0;"
       "DELETE FROM MessageData0003;"
       "INSERT INTO MessageData0003 (rowid, TIME_VAL, Signal1) SELECT CASE WHEN r < 100 THEN r * 1000 - 1000000000 "
       "WHEN r <= 250 THEN r ELSE 9223372036854775807 - 300 + r END, TIME_VAL, Signal1 FROM Kept;"
       "DROP TABLE Kept;");

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  struct Kind {
    const char* channel;
    const char* table;
    bool ordered;
  } kinds[] = {{"plain", "MessageData0001", true},
               {"indexed", "MessageData0002", true},
               {"gaps", "MessageData0003", true},
               {"unordered", "MessageData0004", false},
               {"unorderedIndexed", "MessageData0005", false},
               {"w501", "MessageData0006_0002", true}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.channel);
    const std::string table = k.table;
    // The gap table must really be in rowid order with gaps of all sizes.
    if (table == "MessageData0003") {
      ASSERT_LT(Query(raw, "SELECT MIN(rowid) FROM " + table, 0), -1e6);
      ASSERT_GT(Query(raw, "SELECT MAX(rowid) FROM " + table, 0), 9e18);
      ASSERT_EQ(Query(raw, "SELECT COUNT(*) FROM " + table, 0), 273);
    }
    const bool wideKind = table == "MessageData0006_0002";
    // The split message is read from both its tables at once.
    OpenedFile f(db, wideKind ? Script({{k.channel}, {"w1"}}) : Script({{k.channel}}));
    ASSERT_TRUE(f.ok());
    std::set<double> probes{s - 100, s + 1000, -1e300, 1e300};
    for (double t : Times(raw, table)) {
      probes.insert(t);
      probes.insert(t + 0.01);
      probes.insert(t - 0.01);
    }
    const double first = Query(raw, "SELECT MIN(TIME_VAL) FROM " + table, 0);
    const double last = Query(raw, "SELECT MAX(TIME_VAL) FROM " + table, 0);
    for (double t : probes) {
      SCOPED_TRACE(t - s);
      double before = Query(raw, "SELECT MAX(TIME_VAL) FROM " + table + " WHERE TIME_VAL <= ?", t);
      if (before == M) before = first;
      double after = Query(raw, "SELECT MIN(TIME_VAL) FROM " + table + " WHERE TIME_VAL >= ?", t);
      if (after == M) after = last;
      // Absolute times only: requests before the start would count as relative.
      const bool absolute = t >= s;
      const double offset = absolute ? 0.0 : s;
      EXPECT_EQ(JumpBeforeTimestamp(f.values, f.count, absolute ? t : t - s) + offset, before);
      if (k.ordered) {
        const double value =
            Query(raw, std::string("SELECT ") + (wideKind ? "Signal501" : "Signal1") + " FROM " + table +
                           " WHERE TIME_VAL = ? ORDER BY rowid DESC LIMIT 1",
                  before);
        EXPECT_EQ(f.Values()[0], value);
        if (wideKind) {
          EXPECT_EQ(f.Values()[1], value - 1000.0);
        }
        const double next = Query(raw, "SELECT MIN(TIME_VAL) FROM " + table + " WHERE TIME_VAL > ?", before);
        const double step = GetNextRecord(f.values, f.count);
        EXPECT_EQ(step == M ? M : step + offset, next);
      }
      EXPECT_EQ(JumpAfterTimestamp(f.values, f.count, absolute ? t : t - s) + offset, after);
    }
  }
  sqlite3_close(raw);

  // A message without rows gives nothing to land on.
  OpenedFile empty(db, Script({{"empty"}}));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(JumpBeforeTimestamp(empty.values, empty.count, s + 1), -DBL_MAX);
  EXPECT_EQ(JumpAfterTimestamp(empty.values, empty.count, s + 1), M);
  EXPECT_EQ(empty.Values(), (std::vector<double>{M}));
  EXPECT_EQ(GetNextRecord(empty.values, empty.count), M);
}

// After the first jump has learnt each table, a jump costs b-tree searches:
// 20 jumps over two tables without the time index make SQLite run fewer
// instructions than one scan of one table.
TEST_F(Positioning, JumpsAfterTheFirstDoNotScanTheTables) {
  constexpr size_t kRows = 40000;
  FxDatabase layout;
  for (const char* name : {"A", "B"}) {
    FxMessage m = Msg(name, "CAN1", {Sig(std::string(name) + "1"), Sig(std::string(name) + "2", false)}, {});
    m.generatedRows = kRows;
    const double step = name[0] == 'A' ? 0.01 : 0.013;
    m.generate = [step](size_t i, double* row) {
      row[0] = kStart + static_cast<double>(i / 2) * step;  // pairs of rows share a time
      row[1] = static_cast<double>(i);
      row[2] = static_cast<double>(i % 100);
    };
    layout.messages.push_back(m);
  }
  const std::string db = dir.File("two.db");
  WriteSignalDb(db, layout);
  OpenedFile f(db, Script({{"A1"}, {"B1"}, {"A2"}}));
  ASSERT_TRUE(f.ok());
  FileInfo* file = FindDataFile(f.values);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(JumpBeforeTimestamp(f.values, f.count, kStart + 1), kStart + 1);
  long steps = 0;
  sqlite3_progress_handler(
      file->db, 1,
      [](void* counter) {
        ++*static_cast<long*>(counter);
        return 0;
      },
      &steps);
  for (int i = 0; i < 20; ++i) {
    const double t = kStart + (i * 7919 % 190) + 0.003;
    const double landed = i % 2 ? JumpAfterTimestamp(f.values, f.count, t) : JumpBeforeTimestamp(f.values, f.count, t);
    ASSERT_NE(landed, M);
    // Both tables read on from where they stand.
    ASSERT_GT(GetNextRecord(f.values, f.count), landed);
  }
  sqlite3_progress_handler(file->db, 0, nullptr, nullptr);
  EXPECT_LT(steps, static_cast<long>(kRows)) << "20 jumps ran " << steps << " instructions";
}

// With thousands of tables, every statement prepared per table costs a
// lookup among all of their names. The open and the first jump read each
// data table's columns once (the check's pragma, which also names the row
// number), and ask for its indexes only where the schema shows one (an
// index named by the table's name in other letter case, or the key of a
// WITHOUT ROWID table).
TEST_F(Positioning, TheOpenAndTheFirstJumpReadATablesColumnsOnceAndItsIndexesOnlyWhereItMayHaveOne) {
  // Counts, per table named, the runs of statements over the two pragmas;
  // installed on every connection opened while it lives.
  struct PragmaRuns {
    std::map<std::string, int> columns, indexes;
    static int Note(unsigned /*type*/, void* self, void* stmt, void* /*sql*/) {
      auto* runs = static_cast<PragmaRuns*>(self);
      char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
      const std::string sql = expanded != nullptr ? expanded : "";
      sqlite3_free(expanded);
      for (auto [pragma, counts] : {std::pair{"pragma_table_xinfo('", &runs->columns},
                                    std::pair{"pragma_index_list('", &runs->indexes}}) {
        const size_t at = sql.find(pragma);
        if (at == std::string::npos) continue;
        const size_t from = at + std::strlen(pragma);
        ++(*counts)[sql.substr(from, sql.find('\'', from) - from)];
      }
      return 0;
    }
  };
  static PragmaRuns* current = nullptr;
  const auto traceEach = [](sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, PragmaRuns::Note, current);
    return SQLITE_OK;
  };
  using Entry = int (*)(sqlite3*, char**, const sqlite3_api_routines*);
  const auto entry = reinterpret_cast<void (*)()>(static_cast<Entry>(traceEach));

  const std::map<std::string, int> once{{"MessageData0001", 1}, {"MessageData0002", 1}, {"MessageData0003", 1}};
  const struct {
    const char* label;
    const char* edit;
    std::map<std::string, int> indexes;
  } cases[] = {
      {"as the builder writes it", "", {}},
      // The schema then names the table in other letter case than the
      // readers do.
      {"a time index on the second table, renamed to lower case",
       "ALTER TABLE MessageData0002 RENAME TO t; ALTER TABLE t RENAME TO messagedata0002;"
       "CREATE INDEX ByTime ON messagedata0002 (TIME_VAL)",
       {{"MessageData0002", 1}}},
      {"the third table made WITHOUT ROWID",
       "CREATE TABLE Copy (TIME_VAL DOUBLE PRIMARY KEY, Signal1 DOUBLE) WITHOUT ROWID;"
       "INSERT INTO Copy SELECT TIME_VAL, Signal1 FROM MessageData0003; DROP TABLE MessageData0003;"
       "ALTER TABLE Copy RENAME TO MessageData0003",
       {{"MessageData0003", 1}}},
  };
  FxDatabase layout;
  for (const char* name : {"A", "B", "C"}) layout.messages.push_back(SteadyMessage(name, name, 300, 0.01));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string db = dir.File("three.db");
    WriteSignalDb(db, layout);
    if (*c.edit != '\0') Exec(db, c.edit);
    PragmaRuns runs;
    current = &runs;
    ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
    (void)Printed([&] {
      OpenedFile f(db, Script({{"A"}, {"B"}, {"C"}}));
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(JumpBeforeTimestamp(f.values, f.count, kStart + 1.005), kStart + 1);
    });
    sqlite3_cancel_auto_extension(entry);
    current = nullptr;
    EXPECT_EQ(runs.columns, once);
    EXPECT_EQ(runs.indexes, c.indexes);
  }
}

// Changes to a table that another connection commits while the data file
// is open, or before the open. Under a rollback journal the file first ran
// its query to the end (a read it held would keep the writer out); under WAL
// it stands inside the table, holding a read of the database as it was.
// Every jump then answers for the rows as they are, and the arrays show the
// very row it answers (the last of its time, found by the row number under a
// name no column took), and steps go on from there. A change committed while
// the file is open moves the bounds a jump answers without a look to the
// rows' new ones.
TEST_F(Positioning, JumpsFollowWhatAnotherConnectionCommits) {
  const double s = kStart;
  const struct {
    const char* label;
    const char* change;  // on MessageData0001, whose rows 1 to 160 hold s + 0.0 to s + 15.9
    bool beforeOpen;
    bool ordered;  // after the change
    const char* rowNumber = "rowid";
  } changes[] = {
      {"a row appended half a second after the last", "INSERT INTO MessageData0001 VALUES (400000016.4, -1)", false,
       true},
      {"rows appended 100 s and 110 s after the last",
       "INSERT INTO MessageData0001 VALUES (400000115.9, -1), (400000125.9, -2)", false, true},
      {"the last 100 rows deleted", "DELETE FROM MessageData0001 WHERE rowid > 60", false, true},
      {"every other row deleted, the rest renumbered by VACUUM",
       "DELETE FROM MessageData0001 WHERE rowid % 2 = 0; VACUUM", false, true},
      {"every time rewritten", "UPDATE MessageData0001 SET TIME_VAL = TIME_VAL + 0.05", false, true},
      {"a row inserted out of time order", "INSERT INTO MessageData0001 VALUES (400000003.05, -1)", false, false},
      {"a column named rowid, numbering the rows backwards",
       "ALTER TABLE MessageData0001 ADD COLUMN rowid; UPDATE MessageData0001 SET rowid = 1000 - _rowid_", false, true,
       "_rowid_"},
      {"columns named rowid and _rowid_",
       "ALTER TABLE MessageData0001 ADD COLUMN rowid; ALTER TABLE MessageData0001 ADD COLUMN _rowid_;"
       "UPDATE MessageData0001 SET rowid = 1000 - oid, _rowid_ = 2000 - oid",
       false, true, "oid"},
      {"a column named rowid, before the open",
       "ALTER TABLE MessageData0001 ADD COLUMN rowid; UPDATE MessageData0001 SET rowid = 1000 - _rowid_", true, true,
       "_rowid_"},
      {"columns taking every name of the row number",
       "ALTER TABLE MessageData0001 ADD COLUMN rowid; ALTER TABLE MessageData0001 ADD COLUMN _rowid_;"
       "ALTER TABLE MessageData0001 ADD COLUMN oid; UPDATE MessageData0001 SET rowid = -Signal1, "
       "_rowid_ = -Signal1, oid = -Signal1",
       false, false},
  };
  for (const bool wal : {false, true}) {
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(c.label) + (wal ? ", WAL" : ", rollback journal"));
      FxDatabase layout;
      FxMessage a = Msg("A", "CAN1", {Sig("a")}, {});
      for (int i = 0; i < 160; ++i) a.rows.push_back(Row(s + i / 10.0, {static_cast<double>(i)}));
      layout.messages.push_back(a);
      const std::string db = dir.File(wal ? "changed-wal.db" : "changed.db");
      WriteSignalDb(db, layout);
      if (wal) Exec(db, "PRAGMA journal_mode=WAL");
      if (c.beforeOpen) Exec(db, c.change);
      OpenedFile f(db, Script({{"a"}}));
      ASSERT_TRUE(f.ok());
      if (!c.beforeOpen) {
        ASSERT_EQ(JumpBeforeTimestamp(f.values, f.count, s + 3.01), s + 3.0);
        ASSERT_EQ(JumpBeforeTimestamp(f.values, f.count, s + 1000), s + 15.9);
        if (wal) {
          ASSERT_EQ(JumpBeforeTimestamp(f.values, f.count, s + 5.01), s + 5.0);
        }
        Exec(db, c.change);
      }

      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      const std::string table = "MessageData0001";
      const double first = Query(raw, "SELECT MIN(TIME_VAL) FROM " + table, 0);
      const double last = Query(raw, "SELECT MAX(TIME_VAL) FROM " + table, 0);
      std::set<double> probes{s + 1000};
      for (double t : Times(raw, table)) {
        probes.insert(t);
        probes.insert(t + 0.01);
        probes.insert(t - 0.01);
      }
      for (double t : probes) {
        if (t < s) continue;  // would count as relative
        SCOPED_TRACE(t - s);
        double before = Query(raw, "SELECT MAX(TIME_VAL) FROM " + table + " WHERE TIME_VAL <= ?", t);
        if (before == M) before = first;
        double after = Query(raw, "SELECT MIN(TIME_VAL) FROM " + table + " WHERE TIME_VAL >= ?", t);
        if (after == M) after = last;
        // Seconds after s, exact for times this near it, and readable.
        EXPECT_EQ(JumpBeforeTimestamp(f.values, f.count, t) - s, before - s);
        // Rows out of time order are read in storage order: the arrays show
        // whichever row of the time comes first there.
        if (c.ordered) {
          EXPECT_EQ(f.Stamps()[0] - s, before - s);
          const std::string lastRow =
              "SELECT Signal1 FROM " + table + " WHERE TIME_VAL = ? ORDER BY " + c.rowNumber + " DESC LIMIT 1";
          EXPECT_EQ(f.Values()[0], Query(raw, lastRow, before));
          const double next = Query(raw, "SELECT MIN(TIME_VAL) FROM " + table + " WHERE TIME_VAL > ?", before);
          EXPECT_EQ(GetNextRecord(f.values, f.count) - s, next - s);
          if (next != M) {
            EXPECT_EQ(f.Values()[0], Query(raw, lastRow, next));
          }
        }
        EXPECT_EQ(JumpAfterTimestamp(f.values, f.count, t) - s, after - s);
        if (c.ordered) {
          EXPECT_EQ(f.Stamps()[0] - s, after - s);
        }
      }
      sqlite3_close(raw);
    }
  }
}

// Another connection commits a change (WAL, so that it commits while the
// file stands inside its table) between two calls: after the open, or
// between the open's resolution and its start. The start then answers the
// first time its arrays show, and the walk from there visits every record
// in stored order: after every time was shifted 100 s back, instead of
// answering the old first time and finding no record after it; after a
// column took the name "rowid", instead of reading the rows in that
// column's order.
TEST_F(Positioning, AStartAnswersTheStateItsArraysShowAfterAnotherConnectionCommits) {
  constexpr int kRows = 500;  // 5 s: every time shifted lies before the old first
  const struct {
    const char* label;
    const char* change;
    double shift;  // of every time
  } changes[] = {
      {"every time shifted 100 s back",
       "UPDATE MessageData0001 SET TIME_VAL = TIME_VAL - 100;"
       "UPDATE Messages SET MinTime = MinTime - 100, MaxTime = MaxTime - 100",
       -100.0},
      {"a column named rowid, numbering the rows backwards",
       "ALTER TABLE MessageData0001 ADD COLUMN rowid; UPDATE MessageData0001 SET rowid = 1000 - _rowid_", 0.0},
  };
  const std::string script = Script({{"a"}});
  FxDatabase layout;
  layout.messages.push_back(SteadyMessage("A", "a", kRows, 0.01));
  for (const auto& c : changes) {
    for (const bool byOpen : {false, true}) {
      SCOPED_TRACE(std::string(c.label) +
                   (byOpen ? ", the open's start, after its resolution" : ", SetCursorsToStart after the open"));
      const std::string db = dir.File(byOpen ? "changed-open.db" : "changed.db");
      WriteSignalDb(db, layout);
      Exec(db, "PRAGMA journal_mode=WAL");
      FileInfo file;
      ASSERT_TRUE(ReadChannelsFromJson(widestring(script.c_str()).c_str(), file.channels));
      ASSERT_TRUE(file.ResolveEveryChannel(widestring(db.c_str()).c_str()));
      file.AllocPointers();
      // As OpenDataFileW does: the start follows the resolution.
      if (!byOpen) {
        ASSERT_EQ(file.SetCursorsToStart(), kStart);
      }
      Exec(db, c.change);
      const double first = file.SetCursorsToStart();
      EXPECT_EQ(first - kStart, c.shift);
      EXPECT_EQ(file.GetTsPtr()[0] - kStart, c.shift);
      EXPECT_EQ(file.GetDataPtr()[0], 0.0);
      int steps = 0;
      double last = first;
      double previous = file.GetDataPtr()[0];
      bool inOrder = true;
      for (double t = file.GetNextRecord(); t != M; t = file.GetNextRecord()) {
        ++steps;
        last = t;
        inOrder = inOrder && file.GetDataPtr()[0] == previous + 1;
        previous = file.GetDataPtr()[0];
      }
      EXPECT_EQ(steps, kRows - 1);
      EXPECT_TRUE(inOrder);
      EXPECT_EQ(last, kStart + (kRows - 1) * 0.01 + c.shift);
      EXPECT_EQ(file.GetDataPtr()[0], kRows - 1.0);
    }
  }
}

// Messages.MinTime and MaxTime that no longer describe the rows (another
// tool edited them, or the rows): the open takes the first and last record
// times from the rows' ends, says where the Messages row disagrees, and the
// walk and the jumps then answer for the rows. The start the open answers
// keeps its rule: Network_Statistics, when the database has it. Confirming
// ends that agree, or finding them through the time index, costs a few
// lookups, not a pass over the table; only a stale span without the index
// is read through, as the first jump would read it.
TEST_F(Positioning, StaleMessageSpansGiveWayToTheRowsOwn) {
  constexpr size_t kRows = 200000;
  const double s = kStart;
  const double last = s + (kRows - 1) * 0.01;
  const struct {
    const char* label;
    std::optional<double> minTime;
    std::optional<double> maxTime;
    bool statistics = true;
  } cases[] = {
      {"as written", {}, {}},
      {"MinTime 5 s late", s + 5, {}},
      {"MaxTime 10 s early", {}, last - 10},
      {"MinTime early and MaxTime late", s - 5, last + 10},
      {"MinTime late, without network statistics", s + 5, {}, false},
  };
  // The words, as the README quotes them.
  EXPECT_EQ(signaldb::SpanLine("trip.db", "MessageData0001", signaldb::SpanEnd::kFirst, 400000000.25, 400000005.25),
            "MessageData0001 of trip.db starts at 400000000.25 where Messages gives MinTime 400000005.25");
  EXPECT_EQ(signaldb::SpanLine("trip.db", "MessageData0001", signaldb::SpanEnd::kLast, 400000014.99, 400000004.99),
            "MessageData0001 of trip.db ends at 400000014.99 where Messages gives MaxTime 400000004.99");
  for (const bool index : {false, true}) {
    // Built once; each case writes its span into the Messages row, and the
    // last drops the network statistics.
    FxDatabase layout;
    FxMessage a = SteadyMessage("A", "a", kRows, 0.01);
    a.timeIndex = index;
    layout.messages.push_back(a);
    layout.measurementStart = s - 1;
    const std::string db = dir.File(index ? "stale-indexed.db" : "stale.db");
    WriteSignalDb(db, layout);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (index ? ", with the time index" : ""));
      {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* span = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, "UPDATE Messages SET MinTime = ?, MaxTime = ?", -1, &span, nullptr), SQLITE_OK);
        sqlite3_bind_double(span, 1, c.minTime.value_or(s));
        sqlite3_bind_double(span, 2, c.maxTime.value_or(last));
        EXPECT_EQ(sqlite3_step(span), SQLITE_DONE);
        sqlite3_finalize(span);
        if (!c.statistics) {
          EXPECT_EQ(sqlite3_exec(raw, "DROP TABLE Network_Statistics", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sqlite3_close(raw);
      }

      std::string expected;
      const std::string table = "MessageData0001";
      if (c.minTime) expected += signaldb::SpanLine(db, table, signaldb::SpanEnd::kFirst, s, *c.minTime) + '\n';
      if (c.maxTime) expected += signaldb::SpanLine(db, table, signaldb::SpanEnd::kLast, last, *c.maxTime) + '\n';
      std::unique_ptr<OpenedFile> f;
      EXPECT_EQ(Printed([&] { f = std::make_unique<OpenedFile>(db, Script({{"a"}})); }), expected);
      ASSERT_TRUE(f->ok());
      EXPECT_EQ(f->result, c.statistics ? s - 1 : s);
      int pagesRead = 0;
      int highest = 0;
      ASSERT_EQ(sqlite3_db_status(FindDataFile(f->values)->db, SQLITE_DBSTATUS_CACHE_MISS, &pagesRead, &highest, 0),
                SQLITE_OK);
      if (index || (!c.minTime && !c.maxTime)) {
        EXPECT_LT(pagesRead, 20) << "a pass over the table reads some 60 pages";
      }

      size_t records = 0;
      for (double t = SetCursorsToStart(f->values, f->count); t != M; t = GetNextRecord(f->values, f->count)) {
        ++records;
      }
      EXPECT_EQ(records, kRows);
      // Seconds after s, exact for times this near it, and readable.
      EXPECT_EQ(JumpBeforeTimestamp(f->values, f->count, s + 2.005) - s, 2.0);
      EXPECT_EQ(f->Values()[0], 200.0);
      EXPECT_EQ(JumpAfterTimestamp(f->values, f->count, last - 5.005) - s, last - 5.0 - s);
      EXPECT_EQ(f->Values()[0], kRows - 501.0);
      EXPECT_EQ(JumpAfterTimestamp(f->values, f->count, last + 100) - s, last - s);
    }
  }
}
