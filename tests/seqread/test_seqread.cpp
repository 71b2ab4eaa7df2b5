// Sequential reading through the exported C functions: opening with a channel
// script, channel resolution, stepping, positioning, the active mask, the
// measurement bounds and every failure answer with its printed line.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cfloat>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "SeqReadHelpers.h"
#include "SignalDbFixture.h"
#include "interface/ZELDataFileInterface.h"

using namespace tlbtest;

namespace {

// kNoValue is the marker the reader shows for no value and for the end; M keeps the tables short.
constexpr double M = kNoValue;  // short for the marker in expectation tables

class SeqRead : public ::testing::Test {
 protected:
  // Writes the layout as a signal database in the test's temporary directory and returns its path.
  std::string Write(const FxDatabase& layout, const std::string& name = "test.db") {
    const std::string path = dir.File(name);
    WriteSignalDb(path, layout);
    return path;
  }

  // A: a at s, s+10, s+20 (values 1, 2, 3); B: b at s, s+15 (10, 20).
  std::string TwoRates() {
    // Both messages are on CAN1 and start at kStart; A steps every 10 s, B every 15 s.
    FxDatabase layout;
    layout.messages.push_back(Msg("A", "CAN1", {Sig("a")},
                                {Row(kStart, {1}), Row(kStart + 10, {2}), Row(kStart + 20, {3})}));
    layout.messages.push_back(Msg("B", "CAN1", {Sig("b")}, {Row(kStart, {10}), Row(kStart + 15, {20})}));
    return Write(layout);
  }

  // Every database of a test lives here.
  TempDir dir;
};

}  // namespace

// ---- Channel resolution ------------------------------------------------------------

TEST_F(SeqRead, ChannelScriptResolvesByExactNameAndGlobPatterns) {
  FxDatabase layout;
  // A column stored as integer: the reader applies slope and offset, so a stored 100 reads 0.5 ×
  // 100 + 1 = 51.
  FxSignal rpm = Sig("Rpm", false);
  rpm.slope = 0.5;
  rpm.offset = 1.0;
  layout.messages.push_back(Msg("EngineData", "CAN1", {Sig("Speed"), rpm}, {Row(kStart, {11, 100})}));
  // Speed also exists in BrakeData on CAN2, so a script naming Speed alone resolves twice.
  layout.messages.push_back(Msg("BrakeData", "CAN2", {Sig("Speed"), Sig("Driver's door")}, {Row(kStart, {22, 1})}));
  // A message named like the Group pattern, on a network whose name has a space.
  layout.messages.push_back(Msg("Group0003", "HS CAN", {Sig("Temp")}, {Row(kStart, {33})}));
  const std::string db = Write(layout);
  // Printed after each failing open, followed by the script text itself.
  const std::string notEnough = "File does not have enough signals for script ";

  struct Case {
    const char* label;
    std::string script;
    double value;          // first value when the open succeeds
    std::string printed;   // expected lines when it fails ("" = success)
  };
  // The only Brake message is on CAN2, so message and network patterns never match together.
  const std::string speedBrakeOnCan1 = Script({{"Speed", "Brake*", "CAN1"}});
  const std::string speedAnywhere = Script({{"Speed", "", ""}});
  const std::string lowerCase = Script({{"speed", "", ""}});
  // Group0007 names no message in the file; with a network given the name must match, so Temp is
  // not found.
  const std::string groupWithNetwork = Script({{"Temp", "Group0007", "*"}});
  // Nope is missing and Speed is found twice: two rows for two script channels.
  const std::string missingThenTwice = Script({{"Nope"}, {"Speed"}});
  const std::string twiceThenMissing = Script({{"Speed"}, {"Nope"}});
  // A message_name that is a number counts as absent, so Rpm resolves anywhere and reads 51.
  const Case cases[] = {
      {"exact message and network", Script({{"Speed", "EngineData", "CAN1"}}), 11, ""},
      {"message glob, any network", Script({{"Speed", "Engine*", ""}}), 11, ""},
      {"network only", Script({{"Speed", "", "CAN2"}}), 22, ""},
      {"question marks", Script({{"Speed", "Engine?ata", "CAN?"}}), 11, ""},
      {"integer column scaled", Script({{"Rpm", "", ""}}), 0.5 * 100 + 1.0, ""},
      {"name with a single quote", Script({{"Driver's door", "", ""}}), 1, ""},
      {"message_name of another type is absent", R"({"Channels": [{"name": "Rpm", "message_name": 5}]})", 51, ""},
      {"Group pattern without network matches any message", Script({{"Temp", "Group0007", ""}}), 33, ""},
      {"Group pattern with network must match", Script({{"Temp", "Group0003", "HS*"}}), 33, ""},
      {"Group rule off when a network is given", groupWithNetwork, 0,
       "Channel Temp was not found in file " + db + "\n" + notEnough + groupWithNetwork + "\n"},
      {"patterns reject every row", speedBrakeOnCan1, 0,
       "Channel Speed was not found in file " + db + "\n" + notEnough + speedBrakeOnCan1 + "\n"},
      {"names are case-sensitive", lowerCase, 0,
       "Channel speed was not found in file " + db + "\n" + notEnough + lowerCase + "\n"},
      // Found twice: the count exceeds the script's, without a not-found line.
      {"name in two messages", speedAnywhere, 0, notEnough + speedAnywhere + "\n"},
      // The row count equals the script's, yet one slot would show another
      // channel's values and the other would never change.
      {"missing channel balanced by one found twice", missingThenTwice, 0,
       "Channel Nope was not found in file " + db + "\n" + notEnough + missingThenTwice + "\n"},
      {"found twice, then a missing channel", twiceThenMissing, 0,
       "Channel Nope was not found in file " + db + "\n" + notEnough + twiceThenMissing + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Registry size before the open, so a failed open can be shown to register nothing.
    const size_t registered = mapFiles.size();
    std::unique_ptr<OpenedFile> f;
    // The open is done inside Printed so its diagnostic lines are captured.
    const std::string printed = Printed([&] { f = std::make_unique<OpenedFile>(db, c.script); });
    EXPECT_EQ(printed, c.printed);
    if (c.printed.empty()) {
      ASSERT_TRUE(f->ok());
      // Success answers the first time stamp, here kStart, with one value and one stamp.
      EXPECT_EQ(f->result, kStart);
      EXPECT_EQ(f->count, 1);
      EXPECT_EQ(f->tsCount, 1);
      EXPECT_EQ(f->values[0], c.value);
      EXPECT_EQ(f->timeStamps[0], kStart);
    } else {
      // A failed open answers 0, leaves values null and count 0; the OpenedFile destructor then
      // has nothing to close.
      EXPECT_EQ(f->result, 0.0);
      EXPECT_EQ(f->values, nullptr);
      EXPECT_EQ(f->count, 0);
      EXPECT_EQ(mapFiles.size(), registered);
    }
  }
}

TEST_F(SeqRead, SignalsPast500ColumnsAreReadFromTheirSplitTables) {
  FxDatabase layout;
  // Six empty messages first make Wide the seventh message, whose tables are looked up below as
  // MessageData0007.
  for (int m = 1; m <= 6; ++m) layout.messages.push_back(Msg("Filler" + std::to_string(m), "CAN1", {}, {}));
  FxMessage wide;
  wide.name = "Wide";
  wide.network = "CAN1";
  // 1001 signals stored as integers, more than two tables of 500 can hold.
  for (int i = 1; i <= 1001; ++i) wide.signals.push_back(Sig("W" + std::to_string(i), false));
  for (int r = 0; r < 2; ++r) {
    std::vector<double> row{kStart + r};
    // Signal Wi holds 10 × i + r in row r: W500 is 5000, then 5001.
    for (int i = 1; i <= 1001; ++i) row.push_back(i * 10 + r);
    wide.rows.push_back(row);
  }
  layout.messages.push_back(wide);
  const std::string db = Write(layout);

  // The file holds the three tables the split rule names, and only the
  // columns it assigns to them.
  sqlite3* raw = nullptr;
  // Read-only, on a connection of its own, to inspect the schema.
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const struct {
    const char* table;
    int columns;
    const char* lastColumn;
  } tables[] = {{"MessageData0007", 501, "Signal500"},
                {"MessageData0007_0002", 501, "Signal1000"},
                {"MessageData0007_0003", 2, "Signal1001"}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.table);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, (std::string("PRAGMA table_info(") + t.table + ")").c_str(), -1, &st, nullptr),
              SQLITE_OK);
    int columns = 0;
    std::string first, last;
    while (sqlite3_step(st) == SQLITE_ROW) {
      last = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      // The first column's name is kept once; last ends as the final column's name.
      if (columns++ == 0) first = last;
    }
    sqlite3_finalize(st);
    EXPECT_EQ(columns, t.columns);
    EXPECT_EQ(first, "TIME_VAL");
    EXPECT_EQ(last, t.lastColumn);
  }
  sqlite3_close(raw);

  // Channels from all three tables and out of order: W500 ends the first table, W501 opens the
  // second, W1001 is alone in the third.
  OpenedFile f(db, Script({{"W500"}, {"W501"}, {"W1001"}, {"W1"}}));
  ASSERT_TRUE(f.ok());
  // Row 0: 10 × 500, 10 × 501, 10 × 1001 and 10 × 1.
  EXPECT_EQ(f.Values(), (std::vector<double>{5000, 5010, 10010, 10}));
  EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 1);
  EXPECT_EQ(f.Values(), (std::vector<double>{5001, 5011, 10011, 11}));
  // The three tables share their rows, so one step moves every channel and each stamp is kStart +
  // 1.
  EXPECT_EQ(f.Stamps(), (std::vector<double>(4, kStart + 1)));
  // After the second row the answer is the marker.
  EXPECT_EQ(GetNextRecord(f.values, f.count), M);
}

// ---- Stepping ------------------------------------------------------------------------

TEST_F(SeqRead, TwoMessagesAtDifferentRatesStepInTimeOrder) {
  OpenedFile f(TwoRates(), Script({{"a"}, {"b"}}));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.result, kStart);
  EXPECT_EQ(f.Values(), (std::vector<double>{1, 10}));
  // B's first row is at kStart too.
  EXPECT_EQ(f.Stamps(), (std::vector<double>{kStart, kStart}));

  // Each step answers the earliest next row of any message, and only that message's slot changes.
  const struct {
    double t;
    std::vector<double> values, stamps;
  } steps[] = {
      {kStart + 10, {2, 10}, {kStart + 10, kStart}},
      {kStart + 15, {2, 20}, {kStart + 10, kStart + 15}},
      // B has ended: its time stamp turns into the marker, its value stays.
      {kStart + 20, {3, 20}, {kStart + 20, M}},
      // At the end the arrays are left as they were, also on later calls.
      {M, {3, 20}, {kStart + 20, M}},
      {M, {3, 20}, {kStart + 20, M}},
  };
  // After +10, A's next row is +20 and B's is +15, so +15 comes next and moves only b.
  for (const auto& s : steps) {
    EXPECT_EQ(GetNextRecord(f.values, f.count), s.t);
    EXPECT_EQ(f.Values(), s.values);
    EXPECT_EQ(f.Stamps(), s.stamps);
  }

  // Positioning anew brings back the first records.
  EXPECT_EQ(SetCursorsToStart(f.values, f.count), kStart);
  EXPECT_EQ(f.Values(), (std::vector<double>{1, 10}));
  // Stepping restarts from the beginning: A's +10 comes first again.
  EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 10);
}

TEST_F(SeqRead, NullCellsShowTheMarkerAndRepeatedTimeStampsPassInOneStep) {
  FxDatabase layout;
  // kNull stores a NULL cell; y is an integer column.
  layout.messages.push_back(Msg("A", "CAN1", {Sig("x"), Sig("y", false), Sig("z")},
                              {Row(kStart, {1, 2, 3}), Row(kStart + 1, {4, kNull, 6}), Row(kStart + 2, {7, 8, 9}),
                               Row(kStart + 2, {10, 11, 12}), Row(kStart + 3, {kNull, 0, 15})}));
  OpenedFile f(Write(layout), Script({{"x"}, {"y"}, {"z"}}));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.Values(), (std::vector<double>{1, 2, 3}));
  // The NULL y at kStart + 1 shows as the marker.
  EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 1);
  EXPECT_EQ(f.Values(), (std::vector<double>{4, M, 6}));
  // Two rows at kStart + 2: answered once, showing the later row.
  EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 2);
  EXPECT_EQ(f.Values(), (std::vector<double>{10, 11, 12}));
  EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 3);
  EXPECT_EQ(f.Values(), (std::vector<double>{M, 0, 15}));  // a stored 0 is no NULL
  EXPECT_EQ(GetNextRecord(f.values, f.count), M);
}

TEST_F(SeqRead, GetNextChangedRecordSkipsRowsWithUnchangedValues) {
  const struct {
    const char* label;
    std::vector<double> values;   // one row per second from kStart
    std::vector<double> answers;  // successive GetNextChangedRecord results
  } cases[] = {
      {"repeats skipped", {1, 1, 1, 2, 2, 3}, {kStart + 3, kStart + 5, M}},
      {"never changes", {5, 5, 5}, {M, M}},
      {"a NULL cell is a change", {1, kNull, kNull, 1}, {kStart + 1, kStart + 3, M}},
  };
  // Traced for the first case: 1 at kStart shows on open; +1 and +2 repeat it; 2 at +3 is
  // answered; the 2 at +4 is skipped; 3 at +5; then the marker. In the NULL case only the second
  // NULL, at +2, repeats its predecessor.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FxDatabase layout;
    FxMessage m = Msg("A", "CAN1", {Sig("v")}, {});
    // Row i at kStart + i seconds.
    for (size_t i = 0; i < c.values.size(); ++i) m.rows.push_back(Row(kStart + i, {c.values[i]}));
    layout.messages.push_back(m);
    // One database per case, named from its label.
    OpenedFile f(Write(layout, std::string(c.label) + ".db"), Script({{"v"}}));
    ASSERT_TRUE(f.ok());
    for (double expected : c.answers) {
      const double t = GetNextChangedRecord(f.values, f.count);
      EXPECT_EQ(t, expected);
      if (t != M) {
        // On a change the single channel's stamp is the answered time.
        EXPECT_EQ(f.timeStamps[0], t);
      }
    }
  }
}

TEST_F(SeqRead, GetNextValidRecordWaitsUntilEveryChannelHasAValue) {
  FxDatabase layout;
  layout.messages.push_back(Msg("A", "CAN1", {Sig("a")},
                              {Row(kStart, {1}), Row(kStart + 1, {2}), Row(kStart + 2, {3}), Row(kStart + 3, {4})}));
  // B's first row is NULL, so b has no value until +2.
  layout.messages.push_back(Msg("B", "CAN1", {Sig("b")}, {Row(kStart, {kNull}), Row(kStart + 2, {5})}));
  layout.messages.push_back(Msg("Empty", "CAN1", {Sig("e")}, {}));
  const std::string db = Write(layout);

  OpenedFile f(db, Script({{"a"}, {"b"}}));
  ASSERT_TRUE(f.ok());
  // On open b shows the marker.
  EXPECT_EQ(f.Values(), (std::vector<double>{1, M}));
  // At +1 b still has no value, so the first record where both have one is +2.
  EXPECT_EQ(GetNextValidRecord(f.values, f.count), kStart + 2);
  EXPECT_EQ(f.Values(), (std::vector<double>{3, 5}));
  // B has ended, yet b keeps 5 and still counts as a value.
  EXPECT_EQ(GetNextValidRecord(f.values, f.count), kStart + 3);
  EXPECT_EQ(f.Values(), (std::vector<double>{4, 5}));
  EXPECT_EQ(GetNextValidRecord(f.values, f.count), M);

  // A table without rows never supplies a value.
  OpenedFile g(db, Script({{"a"}, {"e"}}));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.Values(), (std::vector<double>{1, M}));
  // e never gets a value, so the marker comes at once.
  EXPECT_EQ(GetNextValidRecord(g.values, g.count), M);
  EXPECT_EQ(g.values[1], M);
}

TEST_F(SeqRead, MissingDataTableKeepsTheMarkerWithoutStoppingTheOthers) {
  FxDatabase layout;
  layout.messages.push_back(Msg("A", "CAN1", {Sig("a")}, {Row(kStart, {1}), Row(kStart + 20, {2})}));
  // A is declared but its data tables are left out of the file.
  layout.messages.back().omitDataTables = true;
  layout.messages.push_back(Msg("B", "CAN1", {Sig("b")}, {Row(kStart, {10}), Row(kStart + 15, {20})}));
  OpenedFile f(Write(layout), Script({{"a"}, {"b"}}));
  ASSERT_TRUE(f.ok());
  // a keeps the marker from the open on; B alone supplies step times.
  EXPECT_EQ(f.Values(), (std::vector<double>{M, 10}));
  EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 15);
  EXPECT_EQ(f.Values(), (std::vector<double>{M, 20}));
  EXPECT_EQ(f.timeStamps[0], M);
  EXPECT_EQ(GetNextRecord(f.values, f.count), M);

  // Its time queries fail: it offers no time to land on, so jumps follow B.
  EXPECT_EQ(JumpAfterTimestamp(f.values, f.count, kStart + 1), kStart + 15);
  // JumpAfter kStart + 1 lands on B's +15.
  EXPECT_EQ(f.Values(), (std::vector<double>{M, 20}));
  EXPECT_EQ(f.Stamps(), (std::vector<double>{M, kStart + 15}));
  // JumpBefore kStart + 3 lands on B's row at or before it, kStart, and b's value goes back to 10.
  EXPECT_EQ(JumpBeforeTimestamp(f.values, f.count, kStart + 3), kStart);
  EXPECT_EQ(f.Values(), (std::vector<double>{M, 10}));
  EXPECT_EQ(f.Stamps(), (std::vector<double>{M, kStart}));
  // Stepping goes on from there as from the open.
  EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 15);
}

// ---- Positioning -------------------------------------------------------------------------

TEST_F(SeqRead, JumpsLandOnRecordsInTheAbsoluteAndTheRelativeBase) {
  // A: a at +0, +10, +20, +30 (1..4); B starts later: b at +5, +25 (50, 60).
  // The same jumps run again with a message without rows (signal e) in the
  // file, before or after the others, and in the script between a and b: it
  // must move nobody and show the marker as value and time stamp throughout.
  const struct {
    const char* label;
    bool withEmpty;
    bool emptyFirst;
  } variants[] = {{"no empty message", false, false},
                  {"empty message first in the file", true, true},
                  {"empty message last in the file", true, false}};
  // Each variant writes its own database and runs the same jumps.
  for (const auto& v : variants) {
    SCOPED_TRACE(v.label);
    FxDatabase layout;
    const FxMessage idle = Msg("Idle", "CAN1", {Sig("e")}, {});
    if (v.withEmpty && v.emptyFirst) layout.messages.push_back(idle);
    layout.messages.push_back(Msg("A", "CAN1", {Sig("a")},
                                  {Row(kStart, {1}), Row(kStart + 10, {2}), Row(kStart + 20, {3}),
                                   Row(kStart + 30, {4})}));
    layout.messages.push_back(Msg("B", "CAN1", {Sig("b")}, {Row(kStart + 5, {50}), Row(kStart + 25, {60})}));
    if (v.withEmpty && !v.emptyFirst) layout.messages.push_back(idle);
    std::vector<ScriptChannel> script{{"a"}, {"b"}};
    // e sits between a and b in the script in both variants that have the empty message.
    if (v.withEmpty) script.insert(script.begin() + 1, ScriptChannel("e"));
    // Expected arrays are written for [a, b]; e's slot is added when present.
    auto slots = [&](std::vector<double> ab) {
      if (v.withEmpty) ab.insert(ab.begin() + 1, M);
      return ab;
    };
    OpenedFile f(Write(layout, std::string(v.label) + ".db"), Script(script));
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(f.result, kStart);
    EXPECT_EQ(f.Values(), slots({1, 50}));
    // b shows 50 and its stamp kStart + 5 from the open on, though its first row comes after the
    // start.
    EXPECT_EQ(f.Stamps(), slots({kStart, kStart + 5}));

    enum Kind { kBefore, kAfter };
    const double s = kStart;
    // Each case: jump kind, request, answer, arrays after the jump, then one GetNextRecord with
    // its answer and arrays; the cases run in order on the same open file.
    const struct {
      const char* label;
      Kind kind;
      double t;
      double answer;
      std::vector<double> values, stamps;
      double nextStep;
      std::vector<double> nextValues, nextStamps;
    } cases[] = {
        {"before, between rows", kBefore, s + 12, s + 10, {2, 50}, {s + 10, s + 5}, s + 20, {3, 50}, {s + 20, s + 5}},
        {"before, on a row", kBefore, s + 10, s + 10, {2, 50}, {s + 10, s + 5}, s + 20, {3, 50}, {s + 20, s + 5}},
        {"before, ahead of B's first row", kBefore, s + 2, s + 5, {1, 50}, {s, s + 5}, s + 10, {2, 50},
         {s + 10, s + 5}},
        {"after, between rows", kAfter, s + 11, s + 20, {3, 50}, {s + 20, s + 5}, s + 25, {3, 60}, {s + 20, s + 25}},
        {"after, on a row", kAfter, s + 20, s + 20, {3, 50}, {s + 20, s + 5}, s + 25, {3, 60}, {s + 20, s + 25}},
        {"after, beyond B's end", kAfter, s + 27, s + 25, {3, 60}, {s + 20, s + 25}, s + 30, {4, 60}, {s + 30, M}},
        {"relative before", kBefore, 12, 10, {2, 50}, {10, 5}, 20, {3, 50}, {20, 5}},
        {"relative after", kAfter, 11, 20, {3, 50}, {20, 5}, 25, {3, 60}, {20, 25}},
        {"relative before the start", kBefore, 0, 5, {1, 50}, {0, 5}, 10, {2, 50}, {10, 5}},
        {"absolute again", kBefore, s + 12, s + 10, {2, 50}, {s + 10, s + 5}, s + 20, {3, 50}, {s + 20, s + 5}},
    };
    // Tracing "before, between rows": at or before s + 12, A has +10 (2) and B has +5 (50); the
    // answer is the later stamp, s + 10, and the next step is A's +20. Ahead of B's first row, b
    // stays on it and its +5 becomes the answer.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      // For "after, between rows" at s + 11, A lands on +20 while b stays on +5; for s + 27, past
      // B's last row at +25, the answer is +25 and the step after it is A's +30.
      const double answer = c.kind == kBefore ? JumpBeforeTimestamp(f.values, f.count, c.t)
                                              : JumpAfterTimestamp(f.values, f.count, c.t);
      // A small request such as 12 is answered in the relative base, where answers and stamps
      // count from s, so 12 lands on 10; "absolute again" brings back absolute stamps.
      EXPECT_EQ(answer, c.answer);
      EXPECT_EQ(f.Values(), slots(c.values));
      EXPECT_EQ(f.Stamps(), slots(c.stamps));
      EXPECT_EQ(GetNextRecord(f.values, f.count), c.nextStep);
      EXPECT_EQ(f.Values(), slots(c.nextValues));
      EXPECT_EQ(f.Stamps(), slots(c.nextStamps));
    }

    // In the relative base the start is still answered as an absolute time,
    // while the time-stamp array holds relative times; the end is the marker
    // itself, and an ended table's time stamp too.
    EXPECT_EQ(JumpBeforeTimestamp(f.values, f.count, 26), 25);
    // Answered as the absolute s, while the stamps become 0 and 5.
    EXPECT_EQ(SetCursorsToStart(f.values, f.count), s);
    EXPECT_EQ(f.Values(), slots({1, 50}));
    EXPECT_EQ(f.Stamps(), slots({0, 5}));
    // B's last record (25) lies before the requested 26: it is the answer.
    EXPECT_EQ(JumpAfterTimestamp(f.values, f.count, 26), 25);
    EXPECT_EQ(f.Stamps(), slots({20, 25}));
    // A's +30 is its last row; B has ended, so its stamp becomes the marker.
    EXPECT_EQ(GetNextRecord(f.values, f.count), 30);
    EXPECT_EQ(f.Values(), slots({4, 60}));
    EXPECT_EQ(f.Stamps(), slots({30, M}));
    EXPECT_EQ(GetNextRecord(f.values, f.count), M);
    // Further steps leave the stamps as they were.
    EXPECT_EQ(f.Stamps(), slots({30, M}));

    if (v.withEmpty) {
      // With only the empty message active nothing supplies a time, as with
      // no active channel at all; the others still move to the request.
      EXPECT_EQ(SetActiveMask(f.values, f.count, "010"), 1);
      // -DBL_MAX answers that no active channel had a time, yet a and b moved to s + 12 as in the
      // cases above.
      EXPECT_EQ(JumpBeforeTimestamp(f.values, f.count, s + 12), -DBL_MAX);
      EXPECT_EQ(f.Values(), slots({2, 50}));
      EXPECT_EQ(f.Stamps(), slots({s + 10, s + 5}));
      // JumpAfter answers the marker instead.
      EXPECT_EQ(JumpAfterTimestamp(f.values, f.count, s + 12), M);
      EXPECT_EQ(GetNextRecord(f.values, f.count), M);
      // The stamps show a and b moved on anyway: a to its last row +30, b to +25.
      EXPECT_EQ(f.Stamps(), slots({s + 30, s + 25}));
    }
  }
}

TEST_F(SeqRead, ActiveMaskChoosesWhichMessagesSupplyStepTimes) {
  // A: a at +0, +10, +20; B: b at +0, +5, +15; C: c at +0, +3.
  FxDatabase layout;
  layout.messages.push_back(Msg("A", "CAN1", {Sig("a")}, {Row(kStart, {1}), Row(kStart + 10, {2}), Row(kStart + 20, {3})}));
  layout.messages.push_back(
      Msg("B", "CAN1", {Sig("b")}, {Row(kStart, {10}), Row(kStart + 5, {20}), Row(kStart + 15, {30})}));
  layout.messages.push_back(Msg("C", "CAN1", {Sig("c")}, {Row(kStart, {7}), Row(kStart + 3, {8})}));
  const std::string db = Write(layout);

  OpenedFile f(db, Script({{"a"}, {"b"}}));
  ASSERT_TRUE(f.ok());
  // One character per script channel: a supplies step times, b does not; an accepted mask answers
  // 1.
  EXPECT_EQ(SetActiveMask(f.values, f.count, "10"), 1);
  // B no longer supplies step times, but its values follow A's steps.
  EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 10);
  // b takes its row at or before +10: 20 at +5.
  EXPECT_EQ(f.Values(), (std::vector<double>{2, 20}));
  EXPECT_EQ(f.Stamps(), (std::vector<double>{kStart + 10, kStart + 5}));
  EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 20);
  EXPECT_EQ(f.Values(), (std::vector<double>{3, 30}));
  // b has read its last row, 30 at +15, and its stamp turns into the marker.
  EXPECT_EQ(f.Stamps(), (std::vector<double>{kStart + 20, M}));
  EXPECT_EQ(GetNextRecord(f.values, f.count), M);

  // A wrong length, an empty mask, or a character other than 0 and 1 answers 0.
  for (const char* bad : {"101", "1", "", "1x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(SetActiveMask(f.values, f.count, bad), 0);
  }
  // With no active channel nothing supplies a time.
  EXPECT_EQ(SetActiveMask(f.values, f.count, "00"), 1);
  EXPECT_EQ(JumpBeforeTimestamp(f.values, f.count, kStart + 12), -DBL_MAX);
  // Positioning still answers kStart with no active channel.
  EXPECT_EQ(SetCursorsToStart(f.values, f.count), kStart);
  EXPECT_EQ(GetNextRecord(f.values, f.count), M);

  // A bad character stops the walk: the flags set before it stay.
  OpenedFile g(db, Script({{"a"}, {"b"}, {"c"}}));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(SetActiveMask(g.values, g.count, "000"), 1);
  // The 1 before the x was applied, so a alone is active despite the answer 0.
  EXPECT_EQ(SetActiveMask(g.values, g.count, "1x1"), 0);
  EXPECT_EQ(GetNextRecord(g.values, g.count), kStart + 10);
  // c followed A's step to +10 and shows its row at +3, 8.
  EXPECT_EQ(g.Values(), (std::vector<double>{2, 20, 8}));
  EXPECT_EQ(SetActiveMask(g.values, g.count, "011"), 1);
  // With b and c active and C ended after +3, B's +15 comes next.
  EXPECT_EQ(GetNextRecord(g.values, g.count), kStart + 15);
}

TEST_F(SeqRead, MeasurementBoundsComeFromNetworkStatisticsWhenPresent) {
  const struct {
    bool statistics;
    double start, end;
    double relativeJumpTo5;  // relative times count from the start
  } cases[] = {
      {true, kStart, kStart + 50, 10},       // the whole measurement; A starts 10 s in
      {false, kStart + 10, kStart + 20, 0},  // the span of the resolved message
  };
  // B on CAN2 runs from +5 to +50, wider than A.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statistics ? "with Network_Statistics" : "without Network_Statistics");
    FxDatabase layout;
    // With Network_Statistics the bounds cover the whole measurement, kStart to kStart + 50;
    // without it, the resolved message's span, +10 to +20.
    layout.networkStatistics = c.statistics;
    layout.measurementStart = kStart;
    layout.messages.push_back(Msg("A", "CAN1", {Sig("a")}, {Row(kStart + 10, {1}), Row(kStart + 20, {2})}));
    layout.messages.push_back(Msg("B", "CAN2", {Sig("b")}, {Row(kStart + 5, {1}), Row(kStart + 50, {2})}));
    OpenedFile f(Write(layout, c.statistics ? "stats.db" : "nostats.db"), Script({{"a"}}));
    ASSERT_TRUE(f.ok());
    // The open answers the start bound.
    EXPECT_EQ(f.result, c.start);
    double start = 0, end = 0;
    EXPECT_EQ(GetMeasurementTimeBounds(f.values, f.count, &start, &end), 1);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
    // Relative 5 counts from the start bound: with statistics it is kStart + 5, before A's first
    // row, so A stays on +10, relative 10; without, it is kStart + 15, which lands on A's +10,
    // relative 0.
    EXPECT_EQ(JumpBeforeTimestamp(f.values, f.count, 5), c.relativeJumpTo5);
    EXPECT_EQ(GetMeasurementTimeBounds(f.values, f.count, &start, &end), 1);
    // A relative jump leaves the bounds absolute.
    EXPECT_EQ(start, c.start);
  }
}

// ---- Failures and the registry ----------------------------------------------------------------

TEST_F(SeqRead, OpenFailuresAnswerTheirCodeAndLines) {
  FxDatabase layout;
  layout.messages.push_back(Msg("A", "CAN1", {Sig("a")}, {Row(kStart, {1})}));
  const std::string good = Write(layout);
  const std::string missing = dir.File("missing.db");
  const std::string text = dir.File("notes.txt");
  // A text file that is not a database.
  std::ofstream(text) << "this is not a database, only some text that is long enough to fill a header\n";
  const std::string foreign = dir.File("foreign.db");
  {
    sqlite3* raw = nullptr;
    // A real database with none of the tables the reader needs.
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE Foo (x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  const std::string ok = Script({{"a"}});
  const std::string withMissing = Script({{"a"}, {"nope"}});
  const std::string notEnough = "File does not have enough signals for script ";

  // -3 answers a script the reader cannot use; 0 answers a database or channel that fails. A
  // script is first tried as a file name, so text that is neither prints both lines.
  const struct {
    const char* label;
    std::string db, script;
    double result;
    std::string printed;
  } cases[] = {
      {"script neither file nor JSON", good, "no_such_script.json", -3.0,
       "Could not open file no_such_script.json\nInvalid JSON file no_such_script.json\n"},
      {"script not JSON", good, "{ this is not json", -3.0, "Invalid JSON file { this is not json\n"},
      {"no Channels", good, R"({"Other": []})", -3.0, "Invalid JSON file {\"Other\": []}\n"},
      {"Channels not an array", good, R"({"Channels": {"name": "a"}})", -3.0,
       "Invalid JSON file {\"Channels\": {\"name\": \"a\"}}\n"},
      {"no usable element", good, R"({"Channels": [1, "a", {"message_name": "A"}, {"name": 5}]})", -3.0,
       "Invalid JSON file {\"Channels\": [1, \"a\", {\"message_name\": \"A\"}, {\"name\": 5}]}\n"},
      {"missing database", missing, ok, 0.0, notEnough + ok + "\n"},
      {"not a database", text, ok, 0.0, "Invalid database " + text + "\n" + notEnough + ok + "\n"},
      {"database without the tables", foreign, ok, 0.0, "Invalid database " + foreign + "\n" + notEnough + ok + "\n"},
      {"channel not in the database", good, withMissing, 0.0,
       "Channel nope was not found in file " + good + "\n" + notEnough + withMissing + "\n"},
  };
  // A Channels array whose elements all lack a string name counts as invalid like a missing array;
  // a missing database prints no Invalid database line, only the count line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t registered = mapFiles.size();
    double sentinel = 0;
    double* values = &sentinel;  // always reset
    double* stamps = &sentinel;  // written only on success
    int count = -1, tsCount = -1;
    // result starts at 1 so the answer is seen to be written.
    double result = 1.0;
    const std::string printed = Printed(
        [&] { result = OpenDataFile(c.db.c_str(), c.script.c_str(), &values, &count, &stamps, &tsCount); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(stamps, &sentinel);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(tsCount, 0);
    // No failing open adds a registry entry.
    EXPECT_EQ(mapFiles.size(), registered);
  }
  // The reader never writes: the foreign database is untouched, no journal left.
  std::ifstream journal(foreign + "-journal");
  EXPECT_FALSE(journal.good());
}

TEST_F(SeqRead, ScriptsComeFromFilesOrInlineTextInBothForms) {
  FxDatabase layout;
  layout.messages.push_back(Msg("A", "CAN1", {Sig("a"), Sig("b")}, {Row(kStart, {1, 2})}));
  const std::string db = Write(layout);
  const std::string scriptFile = dir.File("script.json");
  // The permissive parser takes comments and trailing commas.
  std::ofstream(scriptFile) << "{\n  // requested channels\n  \"Channels\": [{\"name\": \"b\"}, {\"name\": \"a\"},],\n}\n";

  // A path as the script argument: the file's contents are read as the script.
  OpenedFile fromFile(db, scriptFile);
  ASSERT_TRUE(fromFile.ok());
  // Values follow the script's order, b then a.
  EXPECT_EQ(fromFile.Values(), (std::vector<double>{2, 1}));

  // Widened byte by byte, which keeps the path unchanged only for ASCII characters.
  const std::wstring wdb(db.begin(), db.end());
  double* values = nullptr;
  double* stamps = nullptr;
  int count = 0;
  // The wide form takes values, stamps and one count, with no separate stamp count, and answers
  // the start.
  EXPECT_EQ(OpenDataFileW(wdb.c_str(), L"{\"Channels\": [{\"name\": \"a\"}]}", &values, &stamps, &count), kStart);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(values[0], 1);
  EXPECT_EQ(stamps[0], kStart);
  // Closing a registered values array answers 1.
  EXPECT_EQ(CloseDataFile(values, count), 1);

  // Channel counts: skipped elements do not count, repeated names do.
  const std::string counted = R"({"Channels": [{"name": "a"}, 5, {"name": "a"}, {"name": "zz"}]})";
  // 5 is skipped; the repeated a and the unknown zz both count, since counting looks at no
  // database.
  EXPECT_EQ(GetNumChannels(counted.c_str()), 3);
  EXPECT_EQ(GetNumChannels(scriptFile.c_str()), 2);
  EXPECT_EQ(GetNumChannelsW(L"{\"Channels\": [{\"name\": \"a\"}]}"), 1);
  // An empty Channels array gives 0 without printing.
  std::string printed = Printed([] { EXPECT_EQ(GetNumChannels(R"({"Channels": []})"), 0); });
  EXPECT_EQ(printed, "");
  printed = Printed([] { EXPECT_EQ(GetNumChannelsW(L"no_such_script.json"), 0); });
  // Unlike OpenDataFile, a missing script file prints only the open failure, no Invalid JSON line.
  EXPECT_EQ(printed, "Could not open file no_such_script.json\n");
}

TEST_F(SeqRead, ArraysThatBelongToNoOpenFileGetTheMarkerOrZero) {
  OpenedFile f(TwoRates(), Script({{"a"}, {"b"}}));
  ASSERT_TRUE(f.ok());
  // The same values at another address: only the pointer OpenDataFile handed out finds the file.
  std::vector<double> copy = f.Values();
  double* other = copy.data();

  // The stamps array of an open file is no key either.
  for (double* array : {other, f.timeStamps}) {
    EXPECT_EQ(GetNextRecord(array, 2), M);
    EXPECT_EQ(GetNextChangedRecord(array, 2), M);
    EXPECT_EQ(GetNextValidRecord(array, 2), M);
    EXPECT_EQ(SetCursorsToStart(array, 2), M);
    EXPECT_EQ(JumpAfterTimestamp(array, 2, kStart), M);
    EXPECT_EQ(JumpBeforeTimestamp(array, 2, kStart), M);
    // Mask and bounds answer 0 instead of the marker.
    EXPECT_EQ(SetActiveMask(array, 2, "11"), 0);
    double start = -1, end = -2;
    EXPECT_EQ(GetMeasurementTimeBounds(array, 2, &start, &end), 0);
    // Bounds are not written when the array finds no file.
    EXPECT_EQ(start, -1);
    EXPECT_EQ(end, -2);
    const std::string printed = Printed([&] { EXPECT_EQ(CloseDataFile(array, 2), 0); });
    EXPECT_EQ(printed, "Could not find data file!\n");
  }
  // None of that moved the open file.
  EXPECT_EQ(f.Values(), (std::vector<double>{1, 10}));
  // Stepping continues from the open: A's +10.
  EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 10);
}

TEST_F(SeqRead, OpenFilesAreSteppedAndClosedIndependently) {
  const std::string db = TwoRates();
  OpenedFile f(db, Script({{"a"}}));
  OpenedFile g(db, Script({{"b"}, {"a"}}));
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(g.ok());
  // Each open has arrays of its own, so each is a separate registry entry.
  EXPECT_NE(f.values, g.values);

  // f reads only a, so its steps are A's rows.
  EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 10);
  EXPECT_EQ(GetNextRecord(f.values, f.count), kStart + 20);
  // g's first step is still kStart + 10 after f stepped twice.
  EXPECT_EQ(GetNextRecord(g.values, g.count), kStart + 10);
  EXPECT_EQ(f.Values(), (std::vector<double>{3}));
  // g's script order is b, a: b is still 10, a is now 2.
  EXPECT_EQ(g.Values(), (std::vector<double>{10, 2}));

  // After closing, f's pointer finds nothing, so its destructor will not close it again.
  EXPECT_EQ(CloseDataFile(f.values, f.count), 1);
  EXPECT_FALSE(f.ok());
  EXPECT_TRUE(g.ok());
  // g goes on at B's +15.
  EXPECT_EQ(GetNextRecord(g.values, g.count), kStart + 15);
  EXPECT_EQ(g.Values(), (std::vector<double>{20, 2}));

  double start = 1, end = 2;
  // A closed array answers 0 and leaves start alone.
  EXPECT_EQ(GetMeasurementTimeBounds(f.values, f.count, &start, &end), 0);
  EXPECT_EQ(start, 1);
  // A second close prints the not-found line and answers 0.
  const std::string printed = Printed([&] { EXPECT_EQ(CloseDataFile(f.values, f.count), 0); });
  EXPECT_EQ(printed, "Could not find data file!\n");
}
