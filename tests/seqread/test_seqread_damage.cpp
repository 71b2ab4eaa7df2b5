// Rows that other tools or a damaged disk left unlike the builder's: a time
// that breaks the order (signaldb/TimeOrder.h), and a table whose row count
// differs from its Messages row. The answers stay what the rows give; the steps, the
// jumps and the hit extraction each say the damage in one line naming the
// database, the table and the row (or both counts), once for the life of an
// open data file, and once per table and data file of a hit extraction.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "SeqReadHelpers.h"
#include "SignalDbFixture.h"
#include "interface/HitExtraction.h"
#include "interface/ZELDataFileInterface.h"
#include "signaldb/DamageLines.h"

using namespace tlbtest;

namespace {

constexpr double M = kNoValue;
const std::string kTable = "MessageData0001";

// The one value of a query, as SQLite sees the file now.
double Value(const std::string& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  const double value = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_double(st, 0) : M;
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return value;
}

// Message A on CAN1, rows a tenth of a second apart from kStart; row i
// (rowid i + 1) holds a = i.
std::string Recording(const TempDir& dir, const std::string& name, size_t rows) {
  FxDatabase layout;
  layout.messages.push_back(SteadyMessage("A", "a", rows, 0.1));
  const std::string path = dir.File(name);
  WriteSignalDb(path, layout);
  return path;
}

// What each kind of call prints on db.
enum class Call { kSteps, kJumps, kHits };

const char* CallName(Call call) {
  return call == Call::kSteps ? "steps from the start" : call == Call::kJumps ? "jumps" : "hit extraction";
}

// The lines of the call's first round, and of a second round on the same
// open data file; a hit extraction's second hit of the file is its second
// round.
struct Rounds {
  std::string first;
  std::string second;
};

Rounds Print(Call call, const std::string& db, const TempDir& dir) {
  Rounds printed;
  if (call == Call::kHits) {
    const std::string hitList = R"({"Channels": [{"name": "a"}], "HitList": [{"FilenameAndPath": ")" + db +
                                R"(", "Hits": [{"StartTime": 2, "EndTime": 6}, {"StartTime": 0, "EndTime": 20}]}]})";
    int result = -1;
    printed.first = Printed([&] { result = OutputHitsToFile(hitList.c_str(), dir.File("hits.mf4").c_str()); });
    EXPECT_EQ(result, kHitsWritten) << printed.first;
    return printed;
  }
  // The open stands on the first rows; the calls read on from there.
  OpenedFile f(db, Script({{"a"}}));
  EXPECT_TRUE(f.ok());
  if (!f.ok()) return printed;
  auto round = [&] {
    if (call == Call::kSteps) {
      SetCursorsToStart(f.values, f.count);
      while (GetNextRecord(f.values, f.count) != M) {
      }
    } else {
      for (double t : {8.0, 2.0, 15.0, 0.0}) {
        (void)JumpBeforeTimestamp(f.values, f.count, kStart + t);
        (void)GetNextRecord(f.values, f.count);
        (void)JumpAfterTimestamp(f.values, f.count, kStart + t);
      }
    }
  };
  printed.first = Printed(round);
  printed.second = Printed(round);
  return printed;
}

// Each call on db prints line in its first round and nothing after. A hit
// extraction opens the file inside its round, so openLines (what the open
// says) come first there.
void ExpectEachCallSaysOnce(const std::string& db, const TempDir& dir, const std::string& line,
                            const std::string& openLines = "") {
  for (Call call : {Call::kSteps, Call::kJumps, Call::kHits}) {
    SCOPED_TRACE(CallName(call));
    const Rounds printed = Print(call, db, dir);
    EXPECT_EQ(printed.first, (call == Call::kHits ? openLines : "") + line);
    EXPECT_EQ(printed.second, "");
  }
}

class Damage : public ::testing::Test {
 protected:
  TempDir dir;
};

}  // namespace

// One damaged TIME_VAL among 100 rows: whichever call meets it first says
// it, naming the first row that breaks the order (the row after one that is
// late, the early row itself, a time that is no finite number, also text
// that starts with one); the next round on the same open file is silent. A
// table as built says nothing.
TEST_F(Damage, TimesOutOfOrderAreSaidOnceNamingTheRow) {
  const struct {
    const char* label;
    const char* change;  // row 40 holds kStart + 3.9 as built
    const char* line;    // <db> stands for the database's path
  } cases[] = {
      {"as built", "", ""},
      {"a row 150 s late", "UPDATE MessageData0001 SET TIME_VAL = TIME_VAL + 150 WHERE rowid = 40",
       "Times go backwards in MessageData0001 of <db> at row 41: 400000004 after 400000153.9\n"},
      {"a row 0.4 s early", "UPDATE MessageData0001 SET TIME_VAL = TIME_VAL - 0.4 WHERE rowid = 40",
       "Times go backwards in MessageData0001 of <db> at row 40: 400000003.5 after 400000003.8\n"},
      {"an infinite time", "UPDATE MessageData0001 SET TIME_VAL = 9e999 WHERE rowid = 40",
       "Time is not a finite number in MessageData0001 of <db> at row 40\n"},
      {"a NULL time", "UPDATE MessageData0001 SET TIME_VAL = NULL WHERE rowid = 40",
       "Time is not a finite number in MessageData0001 of <db> at row 40\n"},
      {"a text time that starts with the row's own", "UPDATE MessageData0001 SET TIME_VAL = '400000003.9x' WHERE rowid = 40",
       "Time is not a finite number in MessageData0001 of <db> at row 40\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string db = Recording(dir, "times.db", 100);
    if (*c.change != '\0') Exec(db, c.change);
    std::string line = c.line;
    if (const size_t at = line.find("<db>"); at != std::string::npos) line.replace(at, 4, db);
    ExpectEachCallSaysOnce(db, dir, line);
  }
}

// Messages.MessageCount against the rows: counted by the steps that read a
// table from its first row to its end, and by the pass that learns a
// table's order for the jumps (and so for each data file of a hit
// extraction). One damage case SQLite reports nothing of: the table's root
// page overwritten by a copy of its last leaf, which leaves the rows of that
// leaf alone, in order.
TEST_F(Damage, ARowCountUnlikeMessagesIsSaidOnceWithBothNumbers) {
  constexpr size_t kRows = 20000;  // several 64 KiB pages
  const struct {
    const char* label;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"as built", [](const std::string&) {}},
      {"Messages.MessageCount edited", [](const std::string& db) { Exec(db, "UPDATE Messages SET MessageCount = 12402"); }},
      {"the root page overwritten by a copy of the last page",
       [](const std::string& db) {
         const auto [from, to] = RootPageBytes(db, kTable);
         std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
         file.seekg(0, std::ios::end);
         const long long size = file.tellg();
         std::string page(static_cast<size_t>(to - from), '\0');
         file.seekg(size - static_cast<long long>(page.size()));
         file.read(page.data(), static_cast<std::streamsize>(page.size()));
         std::string root(1, '\0');
         file.seekg(from);
         file.read(root.data(), 1);
         // An interior page of the table becomes one of its leaves.
         ASSERT_EQ(root[0], '\x05');
         ASSERT_EQ(page[0], '\x0D');
         ASSERT_LT(to, size);
         file.seekp(from);
         file.write(page.data(), static_cast<std::streamsize>(page.size()));
         ASSERT_TRUE(file.good());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string db = Recording(dir, "counts.db", kRows);
    c.change(db);
    const double rows = Value(db, "SELECT COUNT(*) FROM " + kTable);
    const double count = Value(db, "SELECT MessageCount FROM Messages");
    ASSERT_GT(rows, 0);
    std::string line;
    if (rows != count) {
      line = signaldb::RowCountLine(db, kTable, static_cast<uint64_t>(rows), static_cast<int64_t>(count)) + "\n";
    }
    // Rows lost at a table's ends also leave its Messages span stale.
    std::string openLines;
    const double first = Value(db, "SELECT TIME_VAL FROM " + kTable + " ORDER BY rowid LIMIT 1");
    const double last = Value(db, "SELECT TIME_VAL FROM " + kTable + " ORDER BY rowid DESC LIMIT 1");
    const double minTime = Value(db, "SELECT MinTime FROM Messages");
    const double maxTime = Value(db, "SELECT MaxTime FROM Messages");
    if (first != minTime) openLines += signaldb::SpanLine(db, kTable, signaldb::SpanEnd::kFirst, first, minTime) + "\n";
    if (last != maxTime) openLines += signaldb::SpanLine(db, kTable, signaldb::SpanEnd::kLast, last, maxTime) + "\n";
    ExpectEachCallSaysOnce(db, dir, line, openLines);
  }
}

// The row number the row queries select names a row in a line only: a data
// table made WITHOUT ROWID has none, and is read as before.
TEST_F(Damage, ATableWithoutRowidIsStillRead) {
  const std::string db = Recording(dir, "norowid.db", 50);
  Exec(db,
       "CREATE TABLE Copy (TIME_VAL DOUBLE PRIMARY KEY, Signal1 DOUBLE) WITHOUT ROWID;"
       "INSERT INTO Copy SELECT TIME_VAL, Signal1 FROM MessageData0001; DROP TABLE MessageData0001;"
       "ALTER TABLE Copy RENAME TO MessageData0001");
  OpenedFile f(db, Script({{"a"}}));
  ASSERT_TRUE(f.ok());
  std::vector<double> values;
  const std::string printed = Printed([&] {
    for (double t = SetCursorsToStart(f.values, f.count); t != M; t = GetNextRecord(f.values, f.count)) {
      values.push_back(f.Values()[0]);
    }
    EXPECT_EQ(JumpBeforeTimestamp(f.values, f.count, kStart + 2.05), kStart + 2.0);
    EXPECT_EQ(f.Values()[0], 20);
    EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 2.1);
  });
  EXPECT_EQ(printed, "");
  ASSERT_EQ(values.size(), 50u);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<double>(i)) << i;
}
