// MDF file -> signal database through the C functions CreateDatabase and
// CreateDatabaseForSignals: fixture files converted and checked row by row
// against every column of Messages, Channels, ChannelStates and
// Network_Statistics and against their data tables; the signal filter; the
// groups the builder leaves out or cuts short; and every failure answer.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ConvertTestUtil.h"
#include "MdfFixture.h"
#include "OutputFailure.h"
#include "SignalDbFixture.h"
#include "foundation/CppSQLite3U.h"
#include "interface/MDF2DB.h"
#include "signaldb/MdfTlbDb.h"

using namespace mdffix;
using namespace tlbtest;

namespace {

constexpr double kMax = DBL_MAX;

// A one-message signal database written by the test fixture (not the builder).
FxDatabase OtherDatabase(bool networkStatistics = true) {
  FxSignal signal;
  signal.name = "old";
  FxMessage message;
  message.name = "Old";
  message.network = "Old";
  message.signals = {signal};
  message.rows = {{1.0, 2.0}};
  FxDatabase layout;
  layout.messages = {message};
  layout.networkStatistics = networkStatistics;
  return layout;
}

// Population standard deviation by two passes: the reference for the
// builder's running sums.
double StdDev(const std::vector<double>& v) {
  double mean = 0;
  for (double x : v) mean += x;
  mean /= static_cast<double>(v.size());
  double squares = 0;
  for (double x : v) squares += (x - mean) * (x - mean);
  return std::sqrt(squares / static_cast<double>(v.size()));
}

// Four channel groups:
// 1. chain Speed (u16, linear 0.5x+1, "km/h", comment "EngineMsg | CAN1"),
//    the master at byte 2, Temp (i8), Ratio (f32), Gear (u8, value-to-text),
//    Poly (u16, rational 2x: not linear, so physical values are stored) and
//    "Big 'Val'" (f64); 4 records.
// 2. only its master; 3 records.
// 3. master with the comment "Tank | " (empty network) and Level (u32); no records.
// 4. master and Counter (u8, no comment); 3 records.
mdffix::File RichFile() {
  using mdffix::PutBits;
  using mdffix::PutF32;
  using mdffix::PutF64;
  const double times[] = {0.0, 0.5, 1.0, 1.5};
  const uint64_t speed[] = {100, 300, 200, 300};
  const int64_t temp[] = {-5, 3, -7, 0};
  const float ratio[] = {0.5f, 0.25f, 0.5f, 1.0f};
  const uint64_t gear[] = {0, 3, 1, 2};
  const uint64_t poly[] = {7, 1, 7, 4};
  const double big[] = {1e10, -2.5, 1e10, 0.0};
  std::vector<mdffix::DataGroup> groups;
  groups.push_back(Group(
      {WithConversion(Ch("Speed", kU, 16, 0, "EngineMsg | CAN1", "km/h"), mdffix::Cc4Linear(1.0, 0.5)),
       Master("time", 2), Ch("Temp", kI, 8, 10), Ch("Ratio", kF, 32, 11),
       WithConversion(Ch("Gear", kU, 8, 15), mdffix::Cc4ValueToText({{0, "P"}, {1, "R"}, {2, "N"}, {3, "D"}})),
       WithConversion(Ch("Poly", kU, 16, 16), mdffix::Cc4(2, {0, 2, 0, 0, 0, 1})), Ch("Big 'Val'", kF, 64, 18)},
      26, 4, [&](uint64_t r, std::vector<uint8_t>& rec) {
        PutBits(rec, 0, 0, 16, speed[r]);
        PutF64(rec, 2, times[r]);
        PutBits(rec, 10, 0, 8, static_cast<uint64_t>(temp[r]) & 0xFF);
        PutF32(rec, 11, ratio[r]);
        PutBits(rec, 15, 0, 8, gear[r]);
        PutBits(rec, 16, 0, 16, poly[r]);
        PutF64(rec, 18, big[r]);
      }));
  groups.push_back(Group({Master("t2")}, 8, 3, [](uint64_t r, std::vector<uint8_t>& rec) {
    mdffix::PutF64(rec, 0, 0.25 * static_cast<double>(r + 1));
  }));
  groups.push_back(Group({Master("time3", 0, "Tank | "), Ch("Level", kU, 32, 8)}, 12, 0,
                         [](uint64_t, std::vector<uint8_t>&) {}));
  groups.push_back(Group({Master("t4"), Ch("Counter", kU, 8, 8)}, 9, 3, [](uint64_t r, std::vector<uint8_t>& rec) {
    mdffix::PutF64(rec, 0, 2.0 + 0.5 * static_cast<double>(r));
    mdffix::PutBits(rec, 8, 0, 8, 9 - r);
  }));
  return File4(std::move(groups));
}

class Convert : public ::testing::Test {
 protected:
  // Converts through the narrow C function; answers its result.
  int Build(const std::string& mdf, const std::string& db) { return CreateDatabase(mdf.c_str(), db.c_str()); }
  int BuildFiltered(const std::string& mdf, const std::string& filter, const std::string& db) {
    return CreateDatabaseForSignals(mdf.c_str(), filter.c_str(), db.c_str());
  }

  TempDir dir;
};

TEST_F(Convert, RichFileGivesEveryColumnOfEveryFixedTable) {
  const std::string mdf = WriteMdf(RichFile(), dir.File("rich.mf4"));
  const std::string db = dir.File("rich.db");
  ASSERT_EQ(Printed([&] { EXPECT_EQ(Build(mdf, db), 1); }), "");
  const double s = StartOf(mdf);
  ASSERT_NEAR(s, kFixtureStart, 1e-3);

  EXPECT_EQ(Rows(db, "SELECT * FROM Messages ORDER BY ID"),
            (Table{
                {1, "EngineMsg", "", 6, "MessageData0001", "CAN1", s + 0.0, s + 1.5, 0.0, 0.0, 4, 0.0, 0, 8},
                {2, "Group0002", "", 0, "MessageData0002", "HS CAN", s + 0.25, s + 0.75, 0.0, 0.0, 3, 0.0, 0, 8},
                {3, "Tank", "", 1, "MessageData0003", "", kMax, -kMax, 0.0, 0.0, 0, 0.0, 0, 8},
                {4, "Group0004", "", 1, "MessageData0004", "HS CAN", s + 2.0, s + 3.0, 0.0, 0.0, 3, 0.0, 0, 8},
            }));

  // Statistics columns over the stored values (raw for RawValue and State
  // Encoded, physical for Double); StdDev is checked against a two-pass
  // reference below and left out here.
  const double bigSum = 1e10 + -2.5 + 1e10 + 0.0;
  EXPECT_EQ(Rows(db,
                 "SELECT ID, MessageId, MessageChannel, Name, SignalType, MinVal, MaxVal, AvgVal, Median, Network, "
                 "Units, DAQRate, Decimals, NumChanges, Formula, Slope, Offset, DataType, StartByte, BitLength, "
                 "StartBit, BigEndian, MUXValue, Sequence, CollectionMask FROM Channels ORDER BY ID"),
            (Table{
                {0, nullptr, nullptr, "Collection Key", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr, 1},
                {1, 1, 1, "Speed", "RawValue", 100.0, 300.0, 225.0, 225.0, "CAN1", "km/h", "", -1, 0, "", 0.5, 1.0, 0,
                 0, 16, 0, 1, -1, 1, 1},
                {2, 1, 2, "Temp", "RawValue", -7.0, 3.0, -2.25, -2.25, "CAN1", "", "", -1, 0, "", 1.0, 0.0, 1, 10, 8,
                 0, 1, -1, 2, 1},
                {3, 1, 3, "Ratio", "RawValue", 0.25, 1.0, 0.5625, 0.5625, "CAN1", "", "", -1, 0, "", 1.0, 0.0, 3, 11,
                 32, 0, 1, -1, 3, 1},
                {4, 1, 4, "Gear", "State Encoded", 0.0, 3.0, 1.5, 1.5, "CAN1", "", "", -1, 0, "", 1.0, 0.0, 0, 15, 8,
                 0, 1, -1, 4, 1},
                {5, 1, 5, "Poly", "Double", 2.0, 14.0, 9.5, 9.5, "CAN1", "", "", -1, 0, "", 1.0, 0.0, 0, 16, 16, 0, 1,
                 -1, 5, 1},
                {6, 1, 6, "Big 'Val'", "RawValue", -2.5, 1e10, bigSum / 4, bigSum / 4, "CAN1", "", "", -1, 0, "", 1.0,
                 0.0, 4, 18, 64, 0, 1, -1, 6, 1},
                {7, 3, 1, "Level", "RawValue", kMax, -kMax, 0.0, 0.0, "", "", "", -1, 0, "", 1.0, 0.0, 0, 8, 32, 0, 1,
                 -1, 7, 1},
                {8, 4, 1, "Counter", "RawValue", 7.0, 9.0, 8.0, 8.0, "HS CAN", "", "", -1, 0, "", 1.0, 0.0, 0, 8, 8, 0,
                 1, -1, 8, 1},
            }));
  const std::vector<std::vector<double>> stored = {
      {100, 300, 200, 300}, {-5, 3, -7, 0}, {0.5, 0.25, 0.5, 1.0}, {0, 3, 1, 2}, {14, 2, 14, 8},
      {1e10, -2.5, 1e10, 0}};
  for (size_t i = 0; i < stored.size(); ++i) {
    const Cell sd = Value(db, "SELECT StdDev FROM Channels WHERE ID = " + std::to_string(i + 1));
    ASSERT_EQ(sd.kind, Cell::kReal) << "signal " << i + 1;
    EXPECT_NEAR(sd.d, StdDev(stored[i]), 1e-9 * StdDev(stored[i])) << "signal " << i + 1;
  }
  EXPECT_EQ(Value(db, "SELECT StdDev FROM Channels WHERE ID = 7"), Cell(0.0));  // no records
  EXPECT_NEAR(Value(db, "SELECT StdDev FROM Channels WHERE ID = 8").d, StdDev({9, 8, 7}), 1e-12);

  EXPECT_EQ(Rows(db, "SELECT * FROM ChannelStates"),
            (Table{{4, "P", 0.0}, {4, "R", 1.0}, {4, "N", 2.0}, {4, "D", 3.0}}));

  // The network without a name gets no row; MinTime is the measurement start
  // for every network; six digits after the point.
  EXPECT_EQ(Rows(db, "SELECT * FROM Network_Statistics"),
            (Table{{"CAN1", 4, 4, 0, 0, 0, 400000000.0, 400000001.5, 2.666667},
                   {"HS CAN", 6, 6, 0, 0, 0, 400000000.0, 400000003.0, 2.0}}));
  for (const char* empty : {"UnmatchedMessages", "ErrorMessages"}) {
    EXPECT_EQ(Value(db, std::string("SELECT COUNT(*) FROM ") + empty), Cell(0)) << empty;
  }
}

TEST_F(Convert, RichFileDataTablesHoldOneTypedRowPerRecord) {
  const std::string mdf = WriteMdf(RichFile(), dir.File("rich.mf4"));
  const std::string db = dir.File("rich.db");
  ASSERT_EQ(Build(mdf, db), 1);
  const double s = StartOf(mdf);

  // INTEGER columns hold raw integers (signed), DOUBLE columns floats and the
  // physical values of Double signals; the master sits at byte 2.
  EXPECT_EQ(Rows(db, "SELECT * FROM MessageData0001"),
            (Table{{s + 0.0, 100, -5, 0.5, 0, 14.0, 1e10},
                   {s + 0.5, 300, 3, 0.25, 3, 2.0, -2.5},
                   {s + 1.0, 200, -7, 0.5, 1, 14.0, 1e10},
                   {s + 1.5, 300, 0, 1.0, 2, 8.0, 0.0}}));
  EXPECT_EQ(Rows(db, "SELECT * FROM MessageData0002"), (Table{{s + 0.25}, {s + 0.5}, {s + 0.75}}));
  EXPECT_EQ(Rows(db, "SELECT * FROM MessageData0003"), Table{});
  EXPECT_EQ(Rows(db, "SELECT * FROM MessageData0004"), (Table{{s + 2.0, 9}, {s + 2.5, 8}, {s + 3.0, 7}}));

  EXPECT_EQ(Rows(db, "SELECT name, sql FROM sqlite_master WHERE name LIKE 'MessageData%' ORDER BY name"),
            (Table{{"MessageData0001",
                    "CREATE TABLE MessageData0001 (TIME_VAL DOUBLE, Signal1 INTEGER, Signal2 INTEGER, Signal3 DOUBLE, "
                    "Signal4 INTEGER, Signal5 DOUBLE, Signal6 DOUBLE)"},
                   {"MessageData0002", "CREATE TABLE MessageData0002 (TIME_VAL DOUBLE)"},
                   {"MessageData0003", "CREATE TABLE MessageData0003 (TIME_VAL DOUBLE, Signal1 INTEGER)"},
                   {"MessageData0004", "CREATE TABLE MessageData0004 (TIME_VAL DOUBLE, Signal1 INTEGER)"}}));
  // No index is made, and the file is left in rollback-journal mode.
  EXPECT_EQ(Value(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), Cell(0));
  EXPECT_EQ(Value(db, "PRAGMA journal_mode"), Cell("delete"));
}

// The same small file in version 3 (both byte orders) and version 4.
TEST_F(Convert, SimpleFileInEveryVersionAndByteOrder) {
  struct Case {
    int version;
    bool littleEndian;
  } cases[] = {{3, true}, {3, false}, {4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + (c.littleEndian ? " LE" : " BE"));
    const std::string mdf = WriteMdf(mdffix::SimpleFile(c.version, 150, c.littleEndian), dir.File("simple.mdf"));
    const std::string db = dir.File("simple.db");
    ASSERT_EQ(Build(mdf, db), 1);
    const double s = StartOf(mdf);
    // The first channel in the chain is the master without a comment.
    EXPECT_EQ(Rows(db, "SELECT ID, Name, Network, SignalCount, MessageCount, MinTime, MaxTime FROM Messages"),
              (Table{{1, "Group0001", "HS CAN", 2, 150, s + 0.0, s + 0.01 * 149}}));
    EXPECT_EQ(Rows(db, "SELECT Name, SignalType, MinVal, MaxVal, Slope, Offset, DataType, Units FROM Channels "
                       "WHERE ID > 0 ORDER BY ID"),
              (Table{{"Counter", "RawValue", 0.0, 149.0, 0.5, 1.0, 0, "km/h"},
                     {"Signed", "RawValue", -99.0, 0.0, 1.0, 0.0, 1, ""}}));
    const Table rows = Rows(db, "SELECT * FROM MessageData0001");
    ASSERT_EQ(rows.size(), 150u);
    for (long long i = 0; i < 150; ++i) {
      EXPECT_EQ(rows[static_cast<size_t>(i)], (Row{s + 0.01 * static_cast<double>(i), i, -(i % 100)})) << i;
    }
    // A signed channel's average and deviation are those of the signed values.
    std::vector<double> signedValues;
    double sum = 0;
    for (int i = 0; i < 150; ++i) {
      signedValues.push_back(-(i % 100));
      sum += -(i % 100);
    }
    EXPECT_EQ(Value(db, "SELECT AvgVal FROM Channels WHERE ID = 2"), Cell(sum / 150));
    EXPECT_NEAR(Value(db, "SELECT StdDev FROM Channels WHERE ID = 2").d, StdDev(signedValues), 1e-9);
  }
}

TEST_F(Convert, EqualValuesHaveNoDeviationAndTheirAverageIsTheValue) {
  // 0.1 summed ten times is not 10 * 0.1: the average must still be the value.
  const std::string mdf = WriteMdf(File4({Group({Master("t"), Ch("Flat", kF, 64, 8)}, 16, 10,
                                                [](uint64_t r, std::vector<uint8_t>& rec) {
                                                  mdffix::PutF64(rec, 0, static_cast<double>(r));
                                                  mdffix::PutF64(rec, 8, 0.1);
                                                })}),
                                   dir.File("flat.mf4"));
  const std::string db = dir.File("flat.db");
  ASSERT_EQ(Build(mdf, db), 1);
  EXPECT_EQ(Rows(db, "SELECT MinVal, MaxVal, AvgVal, Median, StdDev FROM Channels WHERE ID = 1"),
            (Table{{0.1, 0.1, 0.1, 0.1, 0.0}}));
}

// A message with 500 signals has one data table; with 501 the last signal
// opens a second table, and the next message's signals continue the IDs.
TEST_F(Convert, FiveHundredSignalsPerDataTable) {
  for (int signals : {500, 501}) {
    SCOPED_TRACE(std::to_string(signals) + " signals");
    std::vector<mdffix::Channel> channels = {Master("t")};
    for (int i = 1; i <= signals; ++i) channels.push_back(Ch("S" + std::to_string(i), kU, 8, 7 + i));
    const uint32_t size = static_cast<uint32_t>(8 + signals);
    auto fill = [signals](uint64_t r, std::vector<uint8_t>& rec) {
      mdffix::PutF64(rec, 0, static_cast<double>(r));
      for (int i = 1; i <= signals; ++i) rec[static_cast<size_t>(7 + i)] = static_cast<uint8_t>((i + r) % 256);
    };
    const std::string mdf = WriteMdf(
        File4({Group(channels, size, 3, fill), Group({Master("t"), Ch("Next", kU, 8, 8)}, 9, 1,
                                                     [](uint64_t, std::vector<uint8_t>& rec) { rec[8] = 42; })}),
        dir.File("wide.mf4"));
    const std::string db = dir.File("wide.db");
    ASSERT_EQ(Build(mdf, db), 1);
    const double s = StartOf(mdf);

    const Table tables = Rows(db, "SELECT name FROM sqlite_master WHERE name LIKE 'MessageData0001%' ORDER BY name");
    const Table first = Rows(db, "SELECT * FROM MessageData0001");
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].size(), 501u);
    EXPECT_EQ(first[2][500], Cell((500 + 2) % 256));
    if (signals == 500) {
      EXPECT_EQ(tables, (Table{{"MessageData0001"}}));
    } else {
      EXPECT_EQ(tables, (Table{{"MessageData0001"}, {"MessageData0001_0002"}}));
      EXPECT_EQ(Rows(db, "SELECT * FROM MessageData0001_0002"),
                (Table{{s + 0.0, (501 + 0) % 256}, {s + 1.0, (501 + 1) % 256}, {s + 2.0, (501 + 2) % 256}}));
      EXPECT_EQ(Rows(db, "SELECT ID, MessageId, MessageChannel, Name FROM Channels WHERE ID = 501"),
                (Table{{501, 1, 501, "S501"}}));
    }
    EXPECT_EQ(Rows(db, "SELECT ID, SignalCount, DataTableName FROM Messages ORDER BY ID"),
              (Table{{1, signals, "MessageData0001"}, {2, 1, "MessageData0002"}}));
    EXPECT_EQ(Rows(db, "SELECT ID, MessageId, MessageChannel, Name FROM Channels WHERE MessageId = 2"),
              (Table{{signals + 1, 2, 1, "Next"}}));
    EXPECT_EQ(Rows(db, "SELECT * FROM MessageData0002"), (Table{{s, 42}}));
  }
}

// ---------------------------------------------------------------------------
// Signal filter

// Group 1: X and A1; group 2: B (comment "Msg2 | Net2"); group 3: C3 and C3b;
// group 4: X. Masters carry no comment, so every message without a passing
// commented channel is named by its group ordinal.
mdffix::File FilterFile() {
  auto fill = [](uint64_t r, std::vector<uint8_t>& rec) {
    mdffix::PutF64(rec, 0, static_cast<double>(r));
    rec[8] = static_cast<uint8_t>(r + 1);
    rec[9] = static_cast<uint8_t>(r + 2);
  };
  return File4({Group({Master("t1"), Ch("X", kU, 8, 8), Ch("A1", kU, 8, 9)}, 10, 2, fill),
                Group({Master("t2"), Ch("B", kU, 8, 8, "Msg2 | Net2")}, 10, 2, fill),
                Group({Master("t3"), Ch("C3", kU, 8, 8), Ch("C3b", kU, 8, 9)}, 10, 2, fill),
                Group({Master("t4"), Ch("X", kU, 8, 8)}, 10, 2, fill)});
}

TEST_F(Convert, SignalFilterSelectsChannelsByKey) {
  const std::string mdf = WriteMdf(FilterFile(), dir.File("filter.mf4"));
  const std::string db = dir.File("filter.db");
  struct Case {
    const char* name;
    std::string filter;
    Table messages;  // ID, Name, Network, SignalCount, DataTableName
    Table channels;  // ID, MessageId, MessageChannel, Name
  } cases[] = {
      {"empty array converts everything",
       R"({"Channels": []})",
       {{1, "Group0001", "HS CAN", 2, "MessageData0001"},
        {2, "Group0002", "HS CAN", 1, "MessageData0002"},
        {3, "Group0003", "HS CAN", 2, "MessageData0003"},
        {4, "Group0004", "HS CAN", 1, "MessageData0004"}},
       {{1, 1, 1, "X"}, {2, 1, 2, "A1"}, {3, 2, 1, "B"}, {4, 3, 1, "C3"}, {5, 3, 2, "C3b"}, {6, 4, 1, "X"}}},
      {"only the third group",
       R"({"Channels": [{"name": "C3b"}, {"name": "C3"}]})",
       {{1, "Group0003", "HS CAN", 2, "MessageData0001"}},
       {{1, 1, 1, "C3"}, {2, 1, 2, "C3b"}}},
      {"a default group name without network stands for any group",
       R"({"Channels": [{"name": "X", "message_name": "Group0003"}]})",
       {{1, "Group0001", "HS CAN", 1, "MessageData0001"}, {2, "Group0004", "HS CAN", 1, "MessageData0002"}},
       {{1, 1, 1, "X"}, {2, 2, 1, "X"}}},
      {"message and network select a commented channel",
       R"({"Channels": [{"name": "B", "message_name": "Msg2", "network_name": "Net2"}, {"name": "B"}]})",
       {{1, "Msg2", "Net2", 1, "MessageData0001"}},
       {{1, 1, 1, "B"}}},
      {"unusable entries are skipped",
       R"({"Channels": [5, "A1", {"message_name": "Group0001"}, {"name": 7}, {"name": "A1", "network_name": 3}]})",
       {{1, "Group0001", "HS CAN", 1, "MessageData0001"}},
       {{1, 1, 1, "A1"}}},
      {"a filter that lets nothing pass still builds the tables",
       R"({"Channels": [{"name": "Nothing"}, {"name": "B", "message_name": "Msg2"}]})",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Printed([&] { EXPECT_EQ(BuildFiltered(mdf, c.filter, db), 1); }), "");
    EXPECT_EQ(Rows(db, "SELECT ID, Name, Network, SignalCount, DataTableName FROM Messages ORDER BY ID"), c.messages);
    EXPECT_EQ(Rows(db, "SELECT ID, MessageId, MessageChannel, Name FROM Channels WHERE ID > 0 ORDER BY ID"),
              c.channels);
    EXPECT_EQ(Value(db, "SELECT Name FROM Channels WHERE ID = 0"), Cell("Collection Key"));
  }
  // The filter's data: the only message of the "third group" case holds the
  // third group's records.
  ASSERT_EQ(BuildFiltered(mdf, R"({"Channels": [{"name": "C3"}]})", db), 1);
  EXPECT_EQ(Rows(db, "SELECT Signal1 FROM MessageData0001"), (Table{{1}, {2}}));
}

TEST_F(Convert, SignalFilterReadFromAFile) {
  const std::string mdf = WriteMdf(FilterFile(), dir.File("filter.mf4"));
  const std::string filter = dir.File("filter.json");
  {
    std::FILE* out = std::fopen(filter.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("{\"Channels\": [{\"name\": \"A1\"}]}", out);
    std::fclose(out);
  }
  const std::string db = dir.File("filter.db");
  ASSERT_EQ(BuildFiltered(mdf, filter, db), 1);
  EXPECT_EQ(Rows(db, "SELECT ID, Name FROM Channels ORDER BY ID"), (Table{{0, "Collection Key"}, {1, "A1"}}));
}

// ---------------------------------------------------------------------------
// Paths

TEST(DefaultDatabasePath, ReplacesTheExtensionOfTheFileNameOnly) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"/data/run.1/meas", L"/data/run.1/meas.db"},
      {L"/data/run.1/meas.mf4", L"/data/run.1/meas.db"},
      {L"/data/meas.mf4", L"/data/meas.db"},
      {L"/data/meas", L"/data/meas.db"},
      {L"meas.x.mdf", L"meas.x.db"},
      {L"meas", L"meas.db"},
      {L"./meas", L"./meas.db"},
      {L"../up/meas", L"../up/meas.db"},
      {L"/data/.hidden", L"/data/.hidden.db"},
      {L"/data/.hidden.mf4", L"/data/.hidden.db"},
      {L"/data/meas.", L"/data/meas.db"},
  };
  for (const auto& [mdf, db] : cases) EXPECT_EQ(DefaultDatabasePath(mdf), db);
}

TEST_F(Convert, MissingOrEmptyDatabasePathWritesBesideTheMdfFile) {
  const std::string mdf = WriteMdf(mdffix::SimpleFile(4), dir.File("meas.mf4"));
  const std::string expected = dir.File("meas.db");
  ASSERT_EQ(CreateDatabase(mdf.c_str(), nullptr), 1);
  EXPECT_EQ(Value(expected, "SELECT COUNT(*) FROM MessageData0001"), Cell(5));
  std::remove(expected.c_str());
  ASSERT_EQ(CreateDatabase(mdf.c_str(), ""), 1);
  EXPECT_EQ(Value(expected, "SELECT COUNT(*) FROM MessageData0001"), Cell(5));
}

TEST_F(Convert, AnExistingFileAtTheDatabasePathIsReplaced) {
  const std::string mdf = WriteMdf(mdffix::SimpleFile(4), dir.File("meas.mf4"));
  const std::string db = dir.File("old.db");
  WriteSignalDb(db, OtherDatabase());
  ASSERT_EQ(Build(mdf, db), 1);
  EXPECT_EQ(Rows(db, "SELECT Name FROM Channels ORDER BY ID"), (Table{{"Collection Key"}, {"Counter"}, {"Signed"}}));
}

// ---------------------------------------------------------------------------
// Groups left out or cut short

TEST_F(Convert, GroupWithoutMasterIsLeftOutAndTheRestConverted) {
  auto fill = [](uint64_t r, std::vector<uint8_t>& rec) {
    mdffix::PutF64(rec, 0, static_cast<double>(r));
    rec[8] = static_cast<uint8_t>(r + 5);
  };
  const std::string mdf = WriteMdf(File4({Group({Ch("Lonely", kU, 8, 8), Ch("Other", kU, 8, 0)}, 9, 2, fill),
                                          Group({Master("t"), Ch("Kept", kU, 8, 8)}, 9, 2, fill)}),
                                   dir.File("nomaster.mf4"));
  const std::string db = dir.File("nomaster.db");
  EXPECT_EQ(Printed([&] { EXPECT_EQ(Build(mdf, db), 1); }), "Channel group 1 left out: it has no master channel\n");
  // The group ordinal still counts the group that was left out.
  EXPECT_EQ(Rows(db, "SELECT ID, Name, MessageCount FROM Messages"), (Table{{1, "Group0002", 2}}));
  EXPECT_EQ(Rows(db, "SELECT ID, Name FROM Channels WHERE ID > 0"), (Table{{1, "Kept"}}));
  EXPECT_EQ(Rows(db, "SELECT Signal1 FROM MessageData0001"), (Table{{5}, {6}}));
}

TEST_F(Convert, GroupsWhoseRecordsCannotBeReadAreLeftOut) {
  // Two channel groups in one data group (unsorted data) cannot be read.
  mdffix::DataGroup unsorted;
  mdffix::ChannelGroup a, b;
  a.recordSize = b.recordSize = 9;
  a.recordCount = b.recordCount = 1;
  a.recordId = 1;
  b.recordId = 2;
  a.channels = {Master("ta"), Ch("A", kU, 8, 8)};
  b.channels = {Master("tb"), Ch("B", kU, 8, 8)};
  unsorted.groups = {a, b};
  unsorted.recordIdSize = 1;
  unsorted.data.assign(20, 0);
  unsorted.data[0] = 1;
  unsorted.data[10] = 2;
  const std::string mdf = WriteMdf(File4({unsorted, Group({Master("t"), Ch("C", kU, 8, 8)}, 9, 1,
                                                          [](uint64_t, std::vector<uint8_t>& rec) { rec[8] = 3; })}),
                                   dir.File("unsorted.mf4"));
  const std::string db = dir.File("unsorted.db");
  EXPECT_EQ(Printed([&] { EXPECT_EQ(Build(mdf, db), 1); }),
            "Channel group 1 left out: its records cannot be read\n"
            "Channel group 2 left out: its records cannot be read\n");
  EXPECT_EQ(Rows(db, "SELECT ID, Name, SignalCount, MessageCount FROM Messages"), (Table{{1, "Group0003", 1, 1}}));
  EXPECT_EQ(Rows(db, "SELECT Signal1 FROM MessageData0001"), (Table{{3}}));
}

// Compressed data (a DZ block where a DT block would stand, a header list,
// which lists only DZ blocks, or a DZ block in a data list) is not read: the
// group is left out saying so, by the conversion and the statistics alike,
// and the other groups are converted.
TEST_F(Convert, GroupsWithCompressedDataAreLeftOutSayingSo) {
  auto fill = [](uint64_t r, std::vector<uint8_t>& rec) {
    mdffix::PutF64(rec, 0, static_cast<double>(r));
    rec[8] = static_cast<uint8_t>(r + 5);
  };
  struct Case {
    const char* name;
    std::vector<size_t> dtSizes;  // of the first group
    std::function<uint64_t(const mdffix::Layout&)> block;  // the block made compressed
    const char* id;
  } cases[] = {
      {"DZ in place of the DT", {}, [](const mdffix::Layout& at) { return at.data[0]; }, "##DZ"},
      {"HL at the data link", {}, [](const mdffix::Layout& at) { return at.data[0]; }, "##HL"},
      {"DZ in a data list", {9, 18}, [](const mdffix::Layout& at) { return at.dt[0][1]; }, "##DZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mdffix::File file = File4({Group({Master("t"), Ch("Packed", kU, 8, 8)}, 9, 3, fill),
                               Group({Master("t"), Ch("Plain", kU, 8, 8)}, 9, 2, fill)});
    file.dataGroups[0].dtSizes = c.dtSizes;
    mdffix::Image image(true);
    const mdffix::Layout at = mdffix::Build(file, image);
    image.Chars(c.block(at), c.id, 4);
    const mdffix::TempFile mdf(image, "compressed.mf4");
    const std::string db = dir.File("compressed.db");
    const std::string line = "Channel group 1 left out: its data is compressed\n";
    EXPECT_EQ(Printed([&] { EXPECT_EQ(Build(mdf.path(), db), 1); }), line);
    EXPECT_EQ(Rows(db, "SELECT ID, Name, MessageCount FROM Messages"), (Table{{1, "Group0002", 2}}));
    EXPECT_EQ(Rows(db, "SELECT Signal1 FROM MessageData0001"), (Table{{5}, {6}}));
    const std::string json = dir.File("compressed.json");
    EXPECT_EQ(Printed([&] { EXPECT_EQ(GetChannelStatistics(mdf.c_str(), json.c_str()), 1); }), line);
    EXPECT_EQ(ReadText(json).find("Packed"), std::string::npos);
    EXPECT_NE(ReadText(json).find("Plain"), std::string::npos);
  }
}

TEST_F(Convert, TruncatedGroupKeepsTheRecordsReadAndDescribesExactlyThose) {
  mdffix::DataGroup cut = Group({Master("t"), Ch("V", kU, 16, 8)}, 10, 5, [](uint64_t r, std::vector<uint8_t>& rec) {
    mdffix::PutF64(rec, 0, static_cast<double>(r));
    mdffix::PutBits(rec, 8, 0, 16, 10 * (r + 1));
  });
  cut.data.resize(3 * 10 + 4);  // the fourth record is cut in the middle
  const std::string mdf = WriteMdf(File4({cut}), dir.File("cut.mf4"));
  const std::string db = dir.File("cut.db");
  EXPECT_EQ(Printed([&] { EXPECT_EQ(Build(mdf, db), 1); }), "Channel group 1: only 3 of 5 records could be read\n");
  const double s = StartOf(mdf);
  EXPECT_EQ(Rows(db, "SELECT MessageCount, MinTime, MaxTime FROM Messages"), (Table{{3, s + 0.0, s + 2.0}}));
  EXPECT_EQ(Rows(db, "SELECT MinVal, MaxVal, AvgVal FROM Channels WHERE ID = 1"), (Table{{10.0, 30.0, 20.0}}));
  EXPECT_NEAR(Value(db, "SELECT StdDev FROM Channels WHERE ID = 1").d, StdDev({10, 20, 30}), 1e-12);
  EXPECT_EQ(Rows(db, "SELECT Signal1 FROM MessageData0001"), (Table{{10}, {20}, {30}}));
  EXPECT_EQ(Rows(db, "SELECT TotalMessages, Rate FROM Network_Statistics"), (Table{{3, 1.5}}));
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(Convert, NotAnMdfFile) {
  const std::string notMdf = dir.File("notes.txt");
  {
    std::FILE* out = std::fopen(notMdf.c_str(), "w");
    std::fputs("just some text, long enough to be more than an identification block of sixty-four bytes", out);
    std::fclose(out);
  }
  const std::string db = dir.File("notes.db");
  EXPECT_EQ(Printed([&] { EXPECT_EQ(Build(notMdf, db), 0); }), "Could not open MDF file!\n" + notMdf + "\n");
  EXPECT_FALSE(Exists(db));
  EXPECT_EQ(Printed([&] { EXPECT_EQ(BuildFiltered(dir.File("missing.mf4"), "{\"Channels\": []}", db), 0); }),
            "Could not open MDF file!\n" + dir.File("missing.mf4") + "\n");
}

// Every failure after the database path is known ends with these lines, and
// leaves the file at the path as it was.
std::string NotWritten(const std::string& db) { return "Could not write database!\n" + db + "\n"; }

TEST_F(Convert, UnusableFilterFailsAndKeepsTheOldDatabase) {
  const std::string mdf = WriteMdf(mdffix::SimpleFile(4), dir.File("meas.mf4"));
  const std::string db = dir.File("meas.db");
  ASSERT_EQ(Build(mdf, db), 1);
  const std::string before = FileBytes(db);
  struct Case {
    const char* filter;
    std::string printed;
  } cases[] = {
      {"no-such-filter.json", "Could not open file no-such-filter.json\n"},
      {R"({"Channel": [{"name": "Counter"}]})", ""},
      {R"({"Channels": {"name": "Counter"}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(Printed([&] { EXPECT_EQ(BuildFiltered(mdf, c.filter, db), 0); }), c.printed + NotWritten(db));
    EXPECT_EQ(FileBytes(db), before);
    EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"meas.db", "meas.mf4"}));
  }
}

TEST_F(Convert, DatabaseInAMissingDirectory) {
  const std::string mdf = WriteMdf(mdffix::SimpleFile(4), dir.File("meas.mf4"));
  const std::string db = dir.File("missing/meas.db");
  EXPECT_EQ(Printed([&] { EXPECT_EQ(Build(mdf, db), 0); }), NotWritten(db));
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"meas.mf4"});
}

TEST_F(Convert, MdfFileWithoutChannelsWritesNoDatabase) {
  // One data group whose channel group holds no channel.
  const std::string mdf =
      WriteMdf(File4({Group({}, 8, 1, [](uint64_t, std::vector<uint8_t>&) {})}), dir.File("empty.mf4"));
  const std::string db = dir.File("empty.db");
  EXPECT_EQ(Printed([&] { EXPECT_EQ(Build(mdf, db), 0); }), "MDF file has no channel!\n" + NotWritten(db));
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"empty.mf4"});

  WriteSignalDb(db, OtherDatabase());
  const std::string before = FileBytes(db);
  EXPECT_EQ(Printed([&] { EXPECT_EQ(Build(mdf, db), 0); }), "MDF file has no channel!\n" + NotWritten(db));
  EXPECT_EQ(FileBytes(db), before);
}

// The same file, not the same text: another spelling, a symbolic link and a
// hard link name the measurement just as well, and the default path of an
// MDF file named *.db is its own path. Nor may the database replace the
// signal filter it was made with.
TEST_F(Convert, DatabasePathNamingAnInputIsRefused) {
  const std::string mdf = WriteMdf(mdffix::SimpleFile(4), dir.File("meas.mf4"));
  const std::string original = FileBytes(mdf);
  ASSERT_EQ(symlink(mdf.c_str(), dir.File("soft.db").c_str()), 0);
  ASSERT_EQ(link(mdf.c_str(), dir.File("hard.db").c_str()), 0);
  for (const std::string& db : {mdf, dir.path() + "/./meas.mf4", dir.File("soft.db"), dir.File("hard.db")}) {
    SCOPED_TRACE(db);
    EXPECT_EQ(Printed([&] { EXPECT_EQ(Build(mdf, db), 0); }), "Output file is the MDF file!\n" + db + "\n");
    EXPECT_EQ(Printed([&] { EXPECT_EQ(BuildFiltered(mdf, "{\"Channels\": []}", db), 0); }),
              "Output file is the MDF file!\n" + db + "\n");
    EXPECT_EQ(FileBytes(mdf), original);
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("soft.db")));

  const std::string named = WriteMdf(mdffix::SimpleFile(4), dir.File("named.db"));
  EXPECT_EQ(Printed([&] { EXPECT_EQ(CreateDatabase(named.c_str(), ""), 0); }),
            "Output file is the MDF file!\n" + named + "\n");
  EXPECT_EQ(FileBytes(named), original);

  // The filter file is an input as well.
  const std::string filter = dir.File("filter.json");
  std::ofstream(filter, std::ios::binary) << "{\"Channels\": []}";
  EXPECT_EQ(Printed([&] { EXPECT_EQ(BuildFiltered(mdf, filter, filter), 0); }),
            "Output file is the signal filter!\n" + filter + "\n");
  EXPECT_EQ(FileBytes(filter), "{\"Channels\": []}");
}

// Writes past the limit fail as they would on a full disk: the conversion
// answers 0 with its lines, the database that was there stays as it was,
// and no temporary file or journal is left in the folder.
TEST_F(Convert, ConversionThatFailsMidwayKeepsTheOldDatabase) {
  const std::string mdf = WriteMdf(mdffix::SimpleFile(4, 20000), dir.File("big.mf4"));
  const std::string db = dir.File("big.db");
  WriteSignalDb(db, OtherDatabase());
  const std::string before = FileBytes(db);
  const auto limit = static_cast<rlim_t>(std::max<size_t>(before.size(), 64 * 1024));
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "filtered" : "whole");
    const ChildOutcome outcome = RunWithFileSizeLimit(limit, [&] {
      return filtered ? BuildFiltered(mdf, "{\"Channels\": []}", db) : Build(mdf, db);
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.result, 0);
    // SQLite's own message first (its wording is SQLite's business).
    const std::string tail = NotWritten(db);
    ASSERT_GT(outcome.printed.size(), tail.size()) << outcome.printed;
    EXPECT_EQ(outcome.printed.substr(outcome.printed.size() - tail.size()), tail) << outcome.printed;
    EXPECT_EQ(outcome.printed.compare(0, 7, "SQLITE_"), 0) << outcome.printed;
    EXPECT_EQ(FileBytes(db), before);
    EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"big.db", "big.mf4"}));
  }
  // Without the limit the same conversion goes through.
  ASSERT_EQ(Build(mdf, db), 1);
  EXPECT_EQ(Value(db, "SELECT COUNT(*) FROM MessageData0001"), Cell(20000));
}

TEST_F(Convert, DevicesAndFoldersAreNoDatabasePath) {
  const std::string mdf = WriteMdf(mdffix::SimpleFile(4), dir.File("meas.mf4"));
  std::filesystem::create_directory(dir.File("folder.db"));
  std::vector<std::string> targets = {dir.File("folder.db")};
  if (Exists("/dev/full")) targets.push_back("/dev/full");
  for (const std::string& db : targets) {
    EXPECT_EQ(Printed([&] { EXPECT_EQ(Build(mdf, db), 0); }), NotWritten(db));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("folder.db")));
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"folder.db", "meas.mf4"}));
}

// A journal beside the old database belongs to it; left there, SQLite would
// play it back into the new database that takes the name.
TEST_F(Convert, JournalsOfTheReplacedDatabaseAreRemoved) {
  const std::string mdf = WriteMdf(mdffix::SimpleFile(4), dir.File("meas.mf4"));
  const std::string db = dir.File("meas.db");
  WriteSignalDb(db, OtherDatabase());
  for (const char* ending : {"-journal", "-wal", "-shm"}) {
    std::ofstream(db + ending, std::ios::binary) << "stale";
  }
  ASSERT_EQ(Build(mdf, db), 1);
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"meas.db", "meas.mf4"}));
  EXPECT_EQ(Value(db, "SELECT COUNT(*) FROM MessageData0001"), Cell(5));
}

TEST(OpenDbIfValid, CheckDeletesADatabaseWithoutNetworkStatistics) {
  TempDir dir;
  const std::string path = dir.File("plain.db");
  WriteSignalDb(path, OtherDatabase(false));
  const std::wstring wide(path.begin(), path.end());
  bool invalid = false;
  EXPECT_EQ(OpenDbIfValid(wide.c_str(), true, invalid), nullptr);
  EXPECT_TRUE(invalid);
  EXPECT_FALSE(Exists(path));

  WriteSignalDb(path, OtherDatabase());
  CppSQLite3DB* db = OpenDbIfValid(wide.c_str(), true, invalid);
  EXPECT_NE(db, nullptr);
  EXPECT_FALSE(invalid);
  delete db;
  EXPECT_TRUE(Exists(path));
}

// Channel and network texts are bound, never spliced into SQL: quotes pass
// through, and text outside ASCII reaches Network_Statistics byte for byte
// under a UTF-8 locale too.
TEST_F(Convert, TextsWithQuotesAndNonAsciiNetworks) {
  const std::string mdf = WriteMdf(
      File4({Group({Master("t", 0, "Motor 'A' | R\xC3\xA9seau \"1\""), Ch("It's", kU, 8, 8)}, 9, 2,
                   [](uint64_t r, std::vector<uint8_t>& rec) { mdffix::PutF64(rec, 0, static_cast<double>(r)); })}),
      dir.File("texts.mf4"));
  const std::string db = dir.File("texts.db");
  for (const char* locale : {"C", "C.UTF-8"}) {
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    if (std::setlocale(LC_CTYPE, locale) == nullptr) continue;
    SCOPED_TRACE(locale);
    const int result = Build(mdf, db);
    std::setlocale(LC_CTYPE, saved.c_str());
    ASSERT_EQ(result, 1);
    EXPECT_EQ(Value(db, "SELECT Name FROM Messages"), Cell("Motor 'A'"));
    EXPECT_EQ(Value(db, "SELECT Name FROM Channels WHERE ID = 1"), Cell("It's"));
    EXPECT_EQ(Value(db, "SELECT COUNT(*) FROM Network_Statistics JOIN Messages USING (Network)"), Cell(1));
    EXPECT_EQ(Value(db, "SELECT TotalMessages FROM Network_Statistics"), Cell(2));
  }
}

}  // namespace

namespace {

// The fixture's streamed write (records generated straight into the file)
// gives the bytes that building the whole image gives, in both versions.
TEST(MdfFixture, StreamedRecordsGiveTheBuiltFile) {
  TempDir dir;
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    auto first = [](uint64_t r, std::vector<uint8_t>& rec) { rec[0] = static_cast<uint8_t>(1 + r); };
    auto second = [](uint64_t r, std::vector<uint8_t>& rec) {
      mdffix::PutF64(rec, 0, static_cast<double>(r));
      mdffix::PutBits(rec, 8, 0, 16, r * 3);
    };
    mdffix::File f = File4({Group({Master("t")}, 8, 2, first),
                            GeneratedGroup({Master("t"), Ch("A", kU, 16, 8)}, 10, 1000, second)});
    f.version = version;
    const std::string streamed = WriteMdf(f, dir.File("streamed"));
    mdffix::Image image(true);
    mdffix::Build(f, image);
    ASSERT_GT(image.Size(), 10000u);  // the records are in the image
    EXPECT_TRUE(ReadText(streamed) == std::string(image.Bytes().begin(), image.Bytes().end()));
  }
}

}  // namespace
