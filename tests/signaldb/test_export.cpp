// Signal database -> MDF export through the C functions: output names and
// versions, the three shapes read back through the MDF reader, selection,
// resampling, and every way an export can fail.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "ConvertTestUtil.h"
#include "ExportTestUtil.h"
#include "SignalDbFixture.h"
#include "foundation/CppSQLite3U.h"
#include "foundation/LibUtils.h"
#include "interface/MDF2DB.h"
#include "signaldb/DbExport.h"

namespace fs = std::filesystem;
using namespace tlbtest;

namespace {

constexpr double S = kFixtureStart;  // whole seconds: both header forms hold it exactly

FxSignal Typed(const std::string& name, bool isDouble, const std::string& type, int dataType, int bits,
               double slope = 1.0, double offset = 0.0) {
  FxSignal s = Sig(name, isDouble, slope, offset);
  s.signalType = type;
  s.dataType = dataType;
  s.bitLength = bits;
  return s;
}

// Two messages covering every way a value is written.
FxDatabase MixedDatabase() {
  FxSignal speed = Typed("Speed", false, "RawValue", 1, 16, 0.5, -10.0);
  speed.units = "km/h";
  speed.daqRate = "10ms";
  FxSignal temp = Typed("Temp", true, "Double", 0, 8);  // physical values of an 8-bit table
  temp.units = "degC";
  FxSignal gear = Typed("Gear", false, "State Encoded", 0, 8);
  gear.states = {{0.0, "N"}, {1.0, "D"}};
  FxSignal mode = Typed("Mode", false, "State Encoded", 0, 8, 2.0, 1.0);
  mode.states = {{3.0, "Three"}};
  FxSignal ratio = Typed("Ratio", true, "RawValue", 3, 32, 2.0, 1.0);
  FxMessage engine = Msg("Engine", "CAN1", {speed, temp, gear, mode, ratio},
                         {{S + 0.0, 100, -40.5, 0, 3, 1.25},
                          {S + 0.5, kNull, 21.75, 1, 3, kNull},
                          {S + 1.0, -7, kNull, 1, kNull, -3.5}});
  FxSignal door = Typed("Door", false, "RawValue", 0, 1);
  FxSignal big = Typed("Big", false, "RawValue", 1, 64);
  FxSignal lat = Typed("Lat", true, "RawValue", 4, 64);
  FxMessage body = Msg("Body", "", {door, big, lat}, {{S + 0.25, 1, -123456789012345.0, 48.125},
                                                      {S + 2.0, 0, 5, kNull}});
  FxDatabase db;
  db.messages = {engine, body};
  db.headerStates = {{1, "Ann"}, {2, "Proj"}, {3, "Car"}, {4, "ignored"}};
  return db;
}

struct Expect {
  const char* name;
  std::vector<double> times;   // relative to the database start
  std::vector<double> values;  // as the reader gives them
};

const double kInf = HUGE_VAL;

const std::vector<Expect> kMixed = {
    {"Speed", {0.0, 0.5, 1.0}, {40.0, -10.0, -13.5}},    // raw 100, NULL as 0, -7; 0.5 * raw - 10
    {"Temp", {0.0, 0.5, 1.0}, {-40.5, 21.75, DBL_MAX}},  // physical doubles unrounded
    {"Gear", {0.0, 0.5, 1.0}, {0, 1, 1}},
    {"Mode", {0.0, 0.5, 1.0}, {7, 7, DBL_MAX}},          // hybrid: scaled values
    {"Ratio", {0.0, 0.5, 1.0}, {3.5, kInf, -6.0}},       // float raw with its slope and offset
    {"Door", {0.25, 2.0}, {1, 0}},
    {"Big", {0.25, 2.0}, {-123456789012345.0, 5}},
    {"Lat", {0.25, 2.0}, {48.125, DBL_MAX}},
};

void ExpectChannels(const ReadMdf& mdf, const std::vector<Expect>& expected, const std::string& what) {
  for (const Expect& e : expected) {
    const ReadGroup* g = nullptr;
    const ReadChannel* c = mdf.Find(e.name, &g);
    ASSERT_NE(c, nullptr) << what << ": " << e.name;
    ASSERT_EQ(g->times.size(), e.times.size()) << what << ": " << e.name;
    for (size_t i = 0; i < e.times.size(); ++i) {
      EXPECT_EQ(g->times[i], e.times[i]) << what << ": " << e.name << " record " << i;
      EXPECT_EQ(c->values[i], e.values[i]) << what << ": " << e.name << " record " << i;
    }
  }
}

std::string Version(const std::string& path) { return FileBytes(path).substr(8, 4); }

int Export(const std::string& db, const std::string& out, double rate = -1.0) {
  return rate == -1.0 ? ExportToMdf(db.c_str(), out.c_str()) : ExportToMdfForceRate(db.c_str(), out.c_str(), rate);
}

using ExportTest = ExportFolder;

TEST_F(ExportTest, GroupedShapeRoundTripsEveryValueKindInBothVersions) {
  WriteSignalDb(db, MixedDatabase());
  for (const char* name : {"out.dat", "out.mf4"}) {
    ASSERT_EQ(Export(db, dir.File(name)), 1) << name;
    const ReadMdf mdf = ReadExport(dir.File(name));
    ASSERT_TRUE(mdf.ok) << name;
    EXPECT_EQ(mdf.start, S) << name;
    ASSERT_EQ(mdf.groups.size(), 2u) << name;
    EXPECT_EQ(mdf.groups[0].recordSize, 8u + 2 + 8 + 1 + 8 + 4) << name;
    EXPECT_EQ(mdf.groups[1].recordSize, 8u + 1 + 8 + 8) << name;
    ExpectChannels(mdf, kMixed, name);
    const ReadChannel* speed = mdf.Find("Speed");
    EXPECT_EQ(speed->unit, "km/h");
    EXPECT_EQ(speed->comment, "Engine | CAN1");
    EXPECT_EQ(speed->bitCount, 16u);
    EXPECT_EQ(mdf.Find("Door")->comment, "Body");
    EXPECT_EQ(mdf.Find("Gear")->states, (std::map<double, std::string>{{0.0, "N"}, {1.0, "D"}})) << name;
    EXPECT_EQ(mdf.Find("Mode")->states, (std::map<double, std::string>{{7.0, "Three"}})) << name;
    EXPECT_EQ(mdf.Find("Temp")->bitCount, 64u);
  }
  // Header texts: vehicle and project as project and subject (v3 layout).
  const std::string v3 = FileBytes(dir.File("out.dat"));
  EXPECT_EQ(v3.substr(64 + 36, 3), "Ann");
  EXPECT_EQ(v3.substr(64 + 100, 4), "Proj");
  EXPECT_EQ(v3.substr(64 + 132, 3), "Car");
}

TEST_F(ExportTest, OutputNameDecidesFileAndVersion) {
  WriteSignalDb(db, MixedDatabase());
  struct Case {
    const char* requested;
    const char* settings;  // null: no settings file
    const char* written;
    const char* version;
  } cases[] = {
      {"out.mf4", nullptr, "out.mf4", "4.00"},
      {"out.MF4", nullptr, "out.mf4", "4.00"},
      {"out.dat", nullptr, "out.dat", "3.30"},
      {"out", "WriteUnits=0\n", "out.dat", "3.30"},       // setting missing: its default
      {"out", "MDF Extension=.mdf\n", "out.mdf", "3.30"},
      {"out", nullptr, "out", "3.30"},                    // no settings at all: empty extension
      {"out.mdf4", "", "out.mdf4.dat", "3.30"},           // the dot is too far from the end
      {"a.db", "", "a.db.dat", "3.30"},                   // names below five characters keep their dot
  };
  for (const Case& c : cases) {
    const fs::path sub = fs::path(dir.path()) / ("case" + std::to_string(&c - cases));
    fs::create_directory(sub);
    InFolder in(sub.string());
    if (c.settings != nullptr) WriteSettings(c.settings);
    ASSERT_EQ(Export(db, c.requested), 1) << c.requested;  // relative: the name alone counts
    const std::string written = (sub / c.written).string();
    ASSERT_TRUE(Exists(written)) << c.requested << " -> " << c.written;
    EXPECT_EQ(Version(written), c.version) << c.requested;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(sub)) files += entry.path().filename() != "tlbexport.cfg";
    EXPECT_EQ(files, 1u) << c.requested << ": nothing else is left in the folder";
  }
}

TEST_F(ExportTest, SequenceOrdersTheChannelsAndZeroLeavesThemOut) {
  FxDatabase layout;
  FxSignal a = Sig("A"), b = Sig("B"), c = Sig("C"), d = Sig("D");
  a.sequence = 3;
  b.sequence = 0;  // not exported
  c.sequence = 1;
  d.sequence = 2;
  layout.messages = {Msg("M1", "N", {a, b}, {{S, 1, 2}}), Msg("M2", "N", {c, d}, {{S + 1, 3, 4}})};
  WriteSignalDb(db, layout);
  WriteSettings("GroupMessages=0\n");
  ASSERT_EQ(Export(db, dir.File("out.mf4")), 1);
  const ReadMdf mdf = ReadExport(dir.File("out.mf4"));
  ASSERT_EQ(mdf.groups.size(), 3u);
  EXPECT_EQ(mdf.groups[0].channels[0].name, "C");
  EXPECT_EQ(mdf.groups[1].channels[0].name, "D");
  EXPECT_EQ(mdf.groups[2].channels[0].name, "A");
}

TEST_F(ExportTest, MaskSelectingNothingExportsEveryChannel) {
  FxDatabase layout;
  FxSignal a = Sig("A"), b = Sig("B");
  b.sequence = 0;
  // Physical values stay physical in the fallback too.
  FxSignal temp = Typed("Temp", true, "Double", 0, 8);
  layout.messages = {Msg("M", "N", {a, b, temp}, {{S, 1, 2, -40.5}})};
  layout.collectionKeyMask = 2;  // no channel has bit 2
  WriteSignalDb(db, layout);
  ASSERT_EQ(Export(db, dir.File("out.mf4")), 1);
  const ReadMdf mdf = ReadExport(dir.File("out.mf4"));
  ASSERT_EQ(mdf.groups.size(), 1u);
  ASSERT_EQ(mdf.groups[0].channels.size(), 3u);
  EXPECT_EQ(mdf.groups[0].channels[1].values, std::vector<double>{2});
  EXPECT_EQ(mdf.groups[0].channels[2].values, std::vector<double>{-40.5});
}

TEST_F(ExportTest, PerChannelShapeWritesTenByteRecordsForASixteenBitSignal) {
  FxDatabase layout = MixedDatabase();
  WriteSignalDb(db, layout);
  WriteSettings("GroupMessages=0\nWriteStateText=0\n");
  for (const char* name : {"out.dat", "out.mf4"}) {
    ASSERT_EQ(Export(db, dir.File(name)), 1);
    const ReadMdf mdf = ReadExport(dir.File(name));
    ASSERT_EQ(mdf.groups.size(), 8u) << name;
    const ReadGroup* g = nullptr;
    const ReadChannel* speed = mdf.Find("Speed", &g);
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(g->recordSize, 10u) << name;
    EXPECT_EQ(speed->byteOffset * 8 + speed->startBit, 64u) << name;
    EXPECT_TRUE(mdf.Find("Gear")->states.empty()) << name << ": WriteStateText=0";
    ExpectChannels(mdf, kMixed, name);
  }
}

TEST_F(ExportTest, TwelveHundredSignalsComeFromThreeDataTables) {
  std::vector<FxSignal> signals;
  for (int i = 1; i <= 1200; ++i) signals.push_back(Sig("S" + std::to_string(i), false));
  FxMessage m = Msg("Wide", "N", signals, {});
  for (int r = 0; r < 3; ++r) {
    std::vector<double> row{S + r};
    for (int i = 1; i <= 1200; ++i) row.push_back(i * 10 + r);
    m.rows.push_back(row);
  }
  FxDatabase layout;
  layout.messages = {m};
  WriteSignalDb(db, layout);
  for (const char* settings : {"GroupMessages=1\n", "GroupMessages=0\n"}) {
    WriteSettings(settings);
    ASSERT_EQ(Export(db, dir.File("out.mf4")), 1) << settings;
    const ReadMdf mdf = ReadExport(dir.File("out.mf4"));
    for (int i : {1, 500, 501, 1000, 1001, 1200}) {
      const ReadChannel* c = mdf.Find("S" + std::to_string(i));
      ASSERT_NE(c, nullptr) << settings << i;
      EXPECT_EQ(c->values, (std::vector<double>{i * 10.0, i * 10.0 + 1, i * 10.0 + 2})) << settings << i;
    }
  }
}

// Two messages at different rates, one with a repeated time, one ending early.
FxDatabase RateDatabase() {
  FxMessage fast = Msg("Fast", "N", {Sig("F")}, {});
  for (int i = 0; i <= 40; ++i) fast.rows.push_back({S + 0.25 * i, static_cast<double>(i)});
  fast.rows.insert(fast.rows.begin() + 5, {S + 1.0, 999});  // second row at 1.0: the first one wins
  FxMessage slow = Msg("Slow", "N", {Sig("W", false)}, {{S + 2.0, 20}, {S + 3.0, 30}, {S + 7.2, 72}});
  FxDatabase layout;
  layout.messages = {fast, slow};
  return layout;
}

TEST_F(ExportTest, ForcedRateSamplesTheSpanAndHoldsTheEdges) {
  WriteSignalDb(db, RateDatabase());
  for (const char* name : {"out.dat", "out.mf4"}) {
    ASSERT_EQ(Export(db, dir.File(name), 0.5), 1);
    const ReadMdf mdf = ReadExport(dir.File(name));
    ASSERT_EQ(mdf.groups.size(), 1u);
    const ReadGroup& g = mdf.groups[0];
    ASSERT_EQ(g.recordCount, 20u) << name << ": 10 s at 500 ms, the end itself not sampled";
    for (size_t s = 0; s < 20; ++s) {
      const double t = 0.5 * s;
      EXPECT_EQ(g.times[s], t);
      EXPECT_EQ(g.channels[0].values[s], 2.0 * s) << "F at " << t;
      // Before its first row the first row's value, after its last the last.
      const double w = t < 3.0 ? 20 : t < 7.2 ? 30 : 72;
      EXPECT_EQ(g.channels[1].values[s], w) << "W at " << t;
    }
  }
}

TEST_F(ExportTest, RateBelowOneMillisecondExportsWithoutResampling) {
  WriteSignalDb(db, RateDatabase());
  ASSERT_EQ(Export(db, dir.File("out.mf4"), 0.0005), 1);
  EXPECT_EQ(ReadExport(dir.File("out.mf4")).groups.size(), 2u);
  // The rate still asked for the time index.
  EXPECT_EQ(Value(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), Cell(2LL));
}

TEST_F(ExportTest, ForceRateGapSkipsOnlyForVersion3AndDeclaresWhatItWrites) {
  FxDatabase layout;
  layout.messages = {Msg("M", "N", {Sig("V")}, {{S, 1}, {S + 1, 2}, {S + 8, 3}, {S + 10, 4}})};
  WriteSignalDb(db, layout);
  WriteSettings("ForceRateGap=0.2\n");
  ASSERT_EQ(Export(db, dir.File("out.mf4"), 0.5), 1);
  EXPECT_EQ(ReadExport(dir.File("out.mf4")).groups[0].recordCount, 20u) << "a gap below the period is ignored";
  ASSERT_EQ(Export(db, dir.File("out.dat"), 0.5), 1);
  const ReadMdf v3 = ReadExport(dir.File("out.dat"));
  const ReadGroup& g = v3.groups[0];
  // Each sample skips to the one before the next row: 0, then 1.0, then 8.0.
  EXPECT_EQ(g.recordCount, 3u) << "the group declares the records written";
  EXPECT_EQ(g.times, (std::vector<double>{0, 1.0, 8.0}));
  EXPECT_EQ(g.channels[0].values, (std::vector<double>{1, 2, 3}));
}

// The streamed resampling writes exactly what per-sample lookups write.
TEST_F(ExportTest, StreamedResamplingEqualsLookups) {
  FxDatabase unordered = RateDatabase();
  std::swap(unordered.messages[1].rows[0], unordered.messages[1].rows[1]);  // times out of order
  FxDatabase offMinTime = RateDatabase();
  offMinTime.messages[1].minTime = S + 2.5;  // MinTime not a row time
  struct Case {
    const char* what;
    FxDatabase layout;
    const char* settings;
  } cases[] = {{"plain", RateDatabase(), ""},
               {"gap", RateDatabase(), "ForceRateGap=0.6\n"},
               {"unordered", unordered, ""},
               {"MinTime off the rows", offMinTime, "ForceRateGap=0.6\n"}};
  for (Case& c : cases) {
    WriteSignalDb(db, c.layout);
    WriteSettings(c.settings);
    std::string bytes[2];
    for (int lookup = 0; lookup < 2; ++lookup) {
      bytes[lookup] = ResampledBytes(db, dir.File("rate.dat"), 250, lookup == 1);
    }
    EXPECT_GT(bytes[0].size(), 400u) << c.what;
    EXPECT_EQ(bytes[0], bytes[1]) << c.what;
  }
}

// The time lookups of an export all run in its one read transaction, where
// no other connection's commit can show: they do not ask SQLite whether one
// has, as a reader's lookups do before each answer.
TEST_F(ExportTest, LookupsOfAnExportDoNotAskWhetherTheDatabaseChanged) {
  WriteSignalDb(db, RateDatabase());
  CppSQLite3DB conn;
  conn.open(widestring(db.c_str()).c_str());
  struct Runs {
    int versionChecks = 0;
    int rowLookups = 0;
  } runs;
  sqlite3_trace_v2(
      conn.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* statement, void*) {
        auto* counted = static_cast<Runs*>(context);
        const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql == "PRAGMA data_version") ++counted->versionChecks;
        if (sql.find("WHERE TIME_VAL = ?") != std::string::npos) ++counted->rowLookups;
        return 0;
      },
      &runs);
  ExportOptions options;
  options.forceRateByLookup = true;
  ASSERT_EQ(ExportOver(conn, dir.File("rate.dat"), 250, options), 1);
  sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
  EXPECT_GE(runs.rowLookups, 80) << "40 samples of two messages, each found by its time";
  EXPECT_EQ(runs.versionChecks, 0) << "no lookup asks, not even while a table is learnt";
}

TEST_F(ExportTest, EmptyMessagesGiveAValidHeaderTime) {
  FxDatabase layout;
  layout.messages = {Msg("M", "N", {Sig("V")}, {})};
  WriteSignalDb(db, layout);
  ASSERT_EQ(Export(db, dir.File("out.dat")), 1);
  const ReadMdf mdf = ReadExport(dir.File("out.dat"));
  ASSERT_TRUE(mdf.ok);
  EXPECT_EQ(mdf.start, 0.0) << "the time base itself, 2007-01-01";
  ASSERT_EQ(mdf.groups.size(), 1u);
  EXPECT_EQ(mdf.groups[0].recordCount, 0u);
}

TEST_F(ExportTest, NonAsciiOutputPathNamesOneFile) {
  WriteSignalDb(db, MixedDatabase());
  const std::string out = dir.File("caf\xc3\xa9.mf4");
  ASSERT_EQ(Export(db, out), 1);
  EXPECT_TRUE(Exists(out));
  EXPECT_EQ(ExportToMdfW(widestring(db.c_str()).c_str(), widestring(out.c_str()).c_str()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// ---- Failures ---------------------------------------------------------------------

// The second message's data table gets signal columns whose every read
// fails (an integer overflow): counting its rows still works, reading them
// fails once the first group is written.
void BreakSecondMessage(const std::string& path) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "DROP TABLE MessageData0002; CREATE TABLE MessageData0002 (TIME_VAL DOUBLE);"
                         "INSERT INTO MessageData0002 VALUES (400000000.25), (400000002.0);"
                         "ALTER TABLE MessageData0002 ADD COLUMN Signal1 AS (abs(-9223372036854775807 - 1));"
                         "ALTER TABLE MessageData0002 ADD COLUMN Signal2 AS (Signal1);"
                         "ALTER TABLE MessageData0002 ADD COLUMN Signal3 AS (Signal1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
}

TEST_F(ExportTest, FailuresAnswerZeroWithALineAndLeaveNoOutput) {
  WriteSignalDb(db, MixedDatabase());
  const std::string plain = dir.File("plain.db");
  {
    sqlite3* raw = nullptr;
    sqlite3_open(plain.c_str(), &raw);
    sqlite3_exec(raw, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  FxDatabase noMessages;
  const std::string empty = dir.File("empty.db");
  WriteSignalDb(empty, noMessages);
  const std::string brokenDb = dir.File("broken.db");
  WriteSignalDb(brokenDb, MixedDatabase());
  BreakSecondMessage(brokenDb);
  const std::string missing = dir.File("missing.db");

  struct Case {
    const char* what;
    std::string db, out;
    double rate;
    // The printed line starts with this: every failure but a database
    // without messages, which answers 0 alone, says one.
    std::string line;
  } cases[] = {
      {"missing database", missing, dir.File("a.mf4"), -1, "SQLITE_CANTOPEN error from: " + missing},
      {"no signal tables", plain, dir.File("b.mf4"), -1, "SQLITE_ERROR error from: " + plain},
      {"no messages", empty, dir.File("c.mf4"), -1, ""},
      {"database error mid-export", brokenDb, dir.File("d.mf4"), -1, "SQLITE_ERROR error from: " + brokenDb},
      {"missing folder", db, dir.File("no/such/e.mf4"), -1, "MDF export failed"},
      {"output is the database", db, db, -1, "MDF export failed"},
      {"rate beyond 32 bits", db, dir.File("f.mf4"), 1e7, "MDF export rate out of range"},
      {"rate NaN", db, dir.File("g.mf4"), std::nan(""), "MDF export rate out of range"},
  };
  for (const Case& c : cases) {
    int result = -1;
    const std::string printed = Printed([&] { result = Export(c.db, c.out, c.rate); });
    EXPECT_EQ(result, 0) << c.what;
    EXPECT_EQ(printed.rfind(c.line, 0), 0u) << c.what << ": " << printed;
    if (c.line.empty()) {
      EXPECT_EQ(printed, "") << c.what;
    }
    if (c.out != c.db) {
      EXPECT_FALSE(Exists(c.out)) << c.what;
    }
  }
  EXPECT_FALSE(Exists(missing)) << "a missing database is not created";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4)
      << "no temporary file is left behind";
  EXPECT_EQ(Rows(db, "SELECT COUNT(*) FROM Messages"), (Table{{Cell(2LL)}})) << "the database is intact";
}

// A file that can grow no further (a full disk, as far as the writer can
// tell) ends the export at its first failed write, in every shape. One
// damaged time (1.0: the first second of 2007) makes a forced rate of
// 0.2 s plan two billion samples: none after the failure may be computed.
TEST_F(ExportTest, FullDiskEndsTheExportAtItsFirstFailedWrite) {
  FxMessage m = Msg("M", "N", {Sig("V"), Sig("W", false)}, {});
  for (int i = 0; i < 20000; ++i) m.rows.push_back({S + 0.01 * i, static_cast<double>(i), static_cast<double>(i % 7)});
  m.rows[5][0] = 1.0;
  m.timeIndex = true;  // the database needs no write: only the output meets the limit
  FxDatabase layout;
  layout.messages = {m};
  struct Case {
    const char* what;
    const char* settings;
    double rate;
  } cases[] = {
      {"grouped", "", -1},
      {"per channel", "GroupMessages=0\n", -1},
      {"resampled", "", 0.2},
  };
  const std::string out = dir.File("out.dat");
  for (const Case& c : cases) {
    WriteSignalDb(db, layout);
    WriteSettings(c.settings);
    const ChildOutcome run = RunWithLimits(64 * 1024, 20, [&] { return Export(db, out, c.rate); });
    ASSERT_TRUE(run.exited) << c.what << ": the export went on after its write failed";
    EXPECT_EQ(run.result, 0) << c.what;
    EXPECT_EQ(run.printed, "Times go backwards in MessageData0001 of " + db + " at row 6: 1 after 400000000.04\n" +
                               "MDF export failed (write error): " + out + "\n")
        << c.what;
    EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"in.db", "tlbexport.cfg"})) << c.what;
  }
}

TEST_F(ExportTest, FailedExportLeavesAnExistingOutputUntouched) {
  WriteSignalDb(db, MixedDatabase());
  BreakSecondMessage(db);
  const std::string out = dir.File("out.mf4");
  { std::ofstream(out) << "previous"; }
  EXPECT_EQ(Printed([&] { EXPECT_EQ(Export(db, out), 0); }).rfind("SQLITE_ERROR", 0), 0u);
  EXPECT_EQ(FileBytes(out), "previous");
}

TEST_F(ExportTest, WriteProtectedOutputIsRefused) {
  WriteSignalDb(db, MixedDatabase());
  const std::string out = dir.File("out.mf4");
  { std::ofstream(out) << "previous"; }
  ASSERT_EQ(chmod(out.c_str(), 0444), 0);
  ASSERT_EQ(chmod(db.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const ChildOutcome run = RunBoundByFileModes([&] { return Export(db, out); });
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.result, 0);
  EXPECT_NE(run.printed.find(out), std::string::npos) << run.printed;
  EXPECT_EQ(FileBytes(out), "previous");
}

TEST_F(ExportTest, WriteProtectedDatabaseStillResamples) {
  WriteSignalDb(db, RateDatabase());
  ASSERT_EQ(chmod(db.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const ChildOutcome run = RunBoundByFileModes([&] { return Export(db, dir.File("out.mf4"), 0.5); });
  ASSERT_TRUE(run.exited);
  ASSERT_EQ(run.result, 1) << run.printed;
  EXPECT_EQ(ReadExport(dir.File("out.mf4")).groups[0].recordCount, 20u);
  // The database stayed as it was: no index could be added.
  EXPECT_EQ(Rows(db, "SELECT name FROM sqlite_master WHERE type = 'index'"), Table{});
}

TEST_F(ExportTest, Version3RefusesWhatItCannotDescribeAndVersion4WritesIt) {
  // 8200 doubles make a 65608-byte record.
  std::vector<FxSignal> signals;
  std::vector<double> row{S};
  for (int i = 0; i < 8200; ++i) {
    signals.push_back(Sig("S" + std::to_string(i)));
    row.push_back(i);
  }
  FxDatabase layout;
  layout.messages = {Msg("Huge", "N", signals, {row})};
  WriteSignalDb(db, layout);
  const std::string printed = Printed([&] { EXPECT_EQ(Export(db, dir.File("out.dat")), 0); });
  EXPECT_EQ(printed, "MDF export refused: a record of more than 65535 bytes; an \".mf4\" output has no such limit: " +
                         dir.File("out.dat") + "\n");
  EXPECT_FALSE(Exists(dir.File("out.dat")));

  ASSERT_EQ(Export(db, dir.File("out.mf4")), 1);
  const ReadMdf mdf = ReadExport(dir.File("out.mf4"));
  ASSERT_EQ(mdf.groups.size(), 1u);
  EXPECT_EQ(mdf.groups[0].recordSize, 8u + 8 * 8200);
  EXPECT_EQ(mdf.groups[0].channels.back().values, std::vector<double>{8199});
}


// ---- Times, and databases other tools edited ------------------------------------

// The header holds whole seconds; each record's time must still give back its
// TIME_VAL, in every shape and both versions.
TEST_F(ExportTest, AbsoluteTimesSurviveASubSecondStart) {
  FxDatabase layout;
  layout.messages = {Msg("A", "N", {Sig("X")}, {{S + 0.61, 1}, {S + 1.11, 2}, {S + 2.36, 3}}),
                     Msg("B", "N", {Sig("Y")}, {{S + 0.9, 4}, {S + 1.9, 5}})};
  WriteSignalDb(db, layout);
  const std::map<std::string, std::vector<double>> rows = {{"X", {S + 0.61, S + 1.11, S + 2.36}},
                                                           {"Y", {S + 0.9, S + 1.9}}};
  for (const char* name : {"out.dat", "out.mf4"}) {
    for (const char* settings : {"", "GroupMessages=0\n"}) {
      WriteSettings(settings);
      ASSERT_EQ(Export(db, dir.File(name)), 1);
      const ReadMdf mdf = ReadExport(dir.File(name));
      EXPECT_EQ(mdf.start, S) << "the header holds the start cut to the second";
      for (const auto& [channel, times] : rows) {
        const ReadGroup* g = nullptr;
        ASSERT_NE(mdf.Find(channel, &g), nullptr);
        ASSERT_EQ(g->times.size(), times.size());
        for (size_t r = 0; r < times.size(); ++r) {
          EXPECT_NEAR(mdf.start + g->times[r], times[r], 1e-6) << name << " " << settings << channel << " " << r;
        }
      }
    }
    WriteSettings("");
    ASSERT_EQ(Export(db, dir.File(name), 0.25), 1);
    const ReadMdf rate = ReadExport(dir.File(name));
    ASSERT_EQ(rate.groups.size(), 1u);
    ASSERT_EQ(rate.groups[0].recordCount, 7u) << "1.75 s from the first row at 250 ms";
    for (size_t s = 0; s < 7; ++s) {
      EXPECT_NEAR(rate.start + rate.groups[0].times[s], S + 0.61 + 0.25 * s, 1e-6) << name << " sample " << s;
    }
  }
}

// Rows stored out of time order, with the TIME_VAL index present: the index
// gives the times sorted, the rows stay where they are.
TEST_F(ExportTest, ForcedRateOfRowsOutOfTimeOrderWithTheIndex) {
  FxMessage m = Msg("M", "N", {Sig("V")}, {{S, 10}, {S + 2, 11}, {S + 1, 12}, {S + 3, 13}, {S + 4, 14}});
  m.timeIndex = true;
  FxDatabase layout;
  layout.messages = {m};
  WriteSignalDb(db, layout);
  struct Case {
    const char* settings;
    std::vector<double> times, values;
  } cases[] = {
      {"", {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5}, {10, 10, 12, 12, 11, 11, 13, 13}},
      // Each sample skips on to the one before the next row.
      {"ForceRateGap=0.6\n", {0, 1, 2, 3}, {10, 12, 11, 13}},
  };
  for (const Case& c : cases) {
    WriteSettings(c.settings);
    ASSERT_EQ(Export(db, dir.File("out.dat"), 0.5), 1) << c.settings;
    const ReadMdf mdf = ReadExport(dir.File("out.dat"));
    ASSERT_EQ(mdf.groups.size(), 1u);
    EXPECT_EQ(mdf.groups[0].times, c.times) << c.settings;
    EXPECT_EQ(mdf.groups[0].channels[0].values, c.values) << c.settings;
  }
}

// Messages.MinTime and MaxTime as other tools leave them: the forced rate
// samples the rows' own span, and every loop ends.
TEST_F(ExportTest, ForcedRateSpanComesFromTheRows) {
  constexpr double T = 1000.0;  // so near the time base that a span from 0 would be small
  struct Case {
    const char* what;
    const char* edit;  // on message 1
    const char* settings;
    std::vector<double> rows;  // TIME_VALs; the values count 1, 2, 3, ...
    double rate;
    std::vector<double> times;  // absolute, of the records written
    std::vector<double> values;
  } cases[] = {
      {"MinTime NULL", "MinTime = NULL", "", {T, T + 1, T + 2}, 0.5, {T, T + 0.5, T + 1, T + 1.5}, {1, 1, 2, 2}},
      {"MinTime text", "MinTime = 'early'", "", {T, T + 1, T + 2}, 0.5, {T, T + 0.5, T + 1, T + 1.5}, {1, 1, 2, 2}},
      {"MinTime 0", "MinTime = 0", "", {T, T + 1, T + 2}, 0.5, {T, T + 0.5, T + 1, T + 1.5}, {1, 1, 2, 2}},
      {"MaxTime NULL", "MaxTime = NULL", "", {T, T + 1, T + 2}, 0.5, {T, T + 0.5, T + 1, T + 1.5}, {1, 1, 2, 2}},
      {"MinTime after the rows", "MinTime = 5000", "", {T, T + 1, T + 2}, 0.5, {T, T + 0.5, T + 1, T + 1.5},
       {1, 1, 2, 2}},
      {"MaxTime far off, with a gap", "MaxTime = 9e15", "ForceRateGap=0.6\n", {T, T + 1, T + 2}, 0.5,
       {T, T + 1}, {1, 2}},
      // Some 1e19 samples: the gap skips them, and no sum may overflow.
      {"rows far apart, with a gap", "", "ForceRateGap=0.6\n", {T, T + 1, 1e16}, 0.001, {T, T + 1}, {1, 2}},
  };
  for (const Case& c : cases) {
    FxMessage m = Msg("M", "N", {Sig("V")}, {});
    for (size_t i = 0; i < c.rows.size(); ++i) m.rows.push_back({c.rows[i], static_cast<double>(i + 1)});
    FxDatabase layout;
    layout.messages = {m};
    WriteSignalDb(db, layout);
    if (*c.edit != '\0') Alter(db, std::string("UPDATE Messages SET ") + c.edit);
    WriteSettings(c.settings);
    ASSERT_EQ(Export(db, dir.File("out.dat"), c.rate), 1) << c.what;
    const ReadMdf mdf = ReadExport(dir.File("out.dat"));
    ASSERT_EQ(mdf.groups.size(), 1u) << c.what;
    const ReadGroup& g = mdf.groups[0];
    ASSERT_EQ(g.times.size(), c.times.size()) << c.what;
    for (size_t s = 0; s < c.times.size(); ++s) {
      EXPECT_NEAR(mdf.start + g.times[s], c.times[s], 1e-6) << c.what << " sample " << s;
    }
    EXPECT_EQ(g.channels[0].values, c.values) << c.what;
  }
  // Without a gap every sample is a record: beyond what a group of either
  // version can count, so the line points to neither.
  WriteSettings("");
  for (const char* name : {"out.dat", "out.mf4"}) {
    const std::string printed = Printed([&] { EXPECT_EQ(Export(db, dir.File(name), 0.001), 0) << name; });
    EXPECT_EQ(printed, "MDF export refused: more than 4294967295 records in one data group: " + dir.File(name) + "\n");
  }
}

// Two Messages rows under one ID, as a 64-bit ID read as 32 bits would make
// them, or as a Messages table without its key holds them.
TEST_F(ExportTest, MessageIdsBeyondThirtyTwoBitsOrTwiceAreRefused) {
  struct Case {
    const char* what;
    const char* edit;
    const char* line;
  } cases[] = {
      {"beyond 32 bits", "UPDATE Messages SET ID = 4294967297 WHERE ID = 2", "message ID 4294967297"},
      {"twice", "CREATE TABLE Keyless AS SELECT * FROM Messages; DROP TABLE Messages;"
                "ALTER TABLE Keyless RENAME TO Messages; INSERT INTO Messages SELECT * FROM Messages WHERE ID = 1",
       "message ID 1 appears twice"},
  };
  for (const Case& c : cases) {
    WriteSignalDb(db, MixedDatabase());
    Alter(db, c.edit);
    for (double rate : {-1.0, 0.5}) {
      int result = -1;
      const std::string printed = Printed([&] { result = Export(db, dir.File("out.mf4"), rate); });
      EXPECT_EQ(result, 0) << c.what;
      EXPECT_NE(printed.find(c.line), std::string::npos) << c.what << ": " << printed;
      EXPECT_NE(printed.find(db), std::string::npos) << c.what << ": " << printed;
      EXPECT_FALSE(Exists(dir.File("out.mf4"))) << c.what;
    }
  }
}

// SignalCount is only a bound: the channels are the Channels rows. A signal
// without a row is left out, also where the export falls back to every
// channel, rather than written without a name.
TEST_F(ExportTest, ChannelsComeFromTheirRowsNotFromSignalCount) {
  FxDatabase layout = MixedDatabase();
  layout.collectionKeyMask = 2;  // selects nothing: every channel is exported
  WriteSignalDb(db, layout);
  Alter(db, "UPDATE Messages SET SignalCount = 2147483647 WHERE ID = 1; DELETE FROM Channels WHERE MessageId = 2");
  for (const char* name : {"out.dat", "out.mf4"}) {
    ASSERT_EQ(Export(db, dir.File(name)), 1) << name;
    const ReadMdf mdf = ReadExport(dir.File(name));
    ASSERT_EQ(mdf.groups.size(), 1u) << name << ": Body has no Channels rows";
    std::vector<std::string> names;
    for (const ReadChannel& c : mdf.groups[0].channels) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Speed", "Temp", "Gear", "Mode", "Ratio"})) << name;
    EXPECT_EQ(mdf.Find("Speed")->values, (std::vector<double>{40.0, -10.0, -13.5})) << name;
  }
}

// Channels whose IDs do not follow their MessageChannel (two rows' IDs
// swapped, as another tool may leave them): each channel is read from its
// own column, Signal<MessageChannel> of the table holding that position, as
// the reader reads it, under its own name and scaling, in every shape.
TEST_F(ExportTest, EachChannelIsReadFromItsOwnColumnWhateverItsId) {
  struct Case {
    const char* what;
    int signals;
    int a, b;  // the positions whose channels swap IDs; b is scaled
  } cases[] = {
      {"in one data table", 3, 1, 2},
      {"across data tables", 501, 1, 501},
  };
  struct Shape {
    const char* what;
    const char* settings;
    int rateMs;
    bool byLookup;
    std::vector<int> rows;  // the row each record shows
  } shapes[] = {
      {"grouped", "", -1, false, {0, 1, 2}},
      {"per channel", "GroupMessages=0\n", -1, false, {0, 1, 2}},
      {"resampled, streamed", "", 500, false, {0, 0, 1, 1}},
      {"resampled by lookups", "", 500, true, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    auto slope = [&](int position) { return position == c.b ? 2.0 : 1.0; };
    auto offset = [&](int position) { return position == c.b ? 0.5 : 0.0; };
    std::vector<FxSignal> signals;
    for (int i = 1; i <= c.signals; ++i) signals.push_back(Sig("S" + std::to_string(i), true, slope(i), offset(i)));
    FxMessage m = Msg("M", "N", signals, {});
    for (int r = 0; r < 3; ++r) {
      std::vector<double> row{S + r};
      for (int i = 1; i <= c.signals; ++i) row.push_back(i * 10 + r);
      m.rows.push_back(row);
    }
    FxDatabase layout;
    layout.messages = {m};
    WriteSignalDb(db, layout);
    const std::string a = std::to_string(c.a), b = std::to_string(c.b);
    Alter(db, "UPDATE Channels SET ID = -1 WHERE ID = " + a + "; UPDATE Channels SET ID = " + a + " WHERE ID = " + b +
                  "; UPDATE Channels SET ID = " + b + " WHERE ID = -1");
    for (const Shape& shape : shapes) {
      WriteSettings(shape.settings);
      ExportOptions options;
      options.forceRateByLookup = shape.byLookup;
      ASSERT_EQ(ExportWith(db, dir.File("out.mf4"), shape.rateMs, options), 1) << c.what << ", " << shape.what;
      const ReadMdf mdf = ReadExport(dir.File("out.mf4"));
      for (int position : {c.a, c.b}) {
        const ReadChannel* channel = mdf.Find("S" + std::to_string(position));
        ASSERT_NE(channel, nullptr) << c.what << ", " << shape.what << ": S" << position;
        std::vector<double> expected;
        for (int r : shape.rows) expected.push_back(slope(position) * (position * 10 + r) + offset(position));
        EXPECT_EQ(channel->values, expected) << c.what << ", " << shape.what << ": S" << position;
      }
    }
  }
}

// Rows as other tools or a damaged disk leave them: the first time the
// export meets a table with a time that breaks the order, or
// whose rows differ from its MessageCount, it says so in one line naming
// the table and the row (its rowid) or both counts, in every shape, and
// exports the rows as they are. A message read once per channel is said
// once; the intact message is not said at all.
TEST_F(ExportTest, DamagedRowsAreSaidOncePerTableAndExportedAsStored) {
  const std::string of = " of " + db + " at row ";
  const struct {
    const char* what;
    const char* edit;
    bool timeIndex;
    std::string line;
  } cases[] = {
      {"a row 150 s late", "UPDATE MessageData0001 SET TIME_VAL = TIME_VAL + 150 WHERE rowid = 3", false,
       "Times go backwards in MessageData0001" + of + "4: 400000000.75 after 400000150.5"},
      {"a row 0.4 s early", "UPDATE MessageData0001 SET TIME_VAL = TIME_VAL - 0.4 WHERE rowid = 3", false,
       "Times go backwards in MessageData0001" + of + "3: 400000000.1 after 400000000.25"},
      {"a row 0.4 s early, with the time index", "UPDATE MessageData0001 SET TIME_VAL = TIME_VAL - 0.4 WHERE rowid = 3",
       true, "Times go backwards in MessageData0001" + of + "3: 400000000.1 after 400000000.25"},
      {"+inf", "UPDATE MessageData0001 SET TIME_VAL = 9e999 WHERE rowid = 3", false,
       "Time is not a finite number in MessageData0001" + of + "3"},
      {"NULL, with the time index", "UPDATE MessageData0001 SET TIME_VAL = NULL WHERE rowid = 3", true,
       "Time is not a finite number in MessageData0001" + of + "3"},
      {"a count other than the rows'", "UPDATE Messages SET MessageCount = 12402 WHERE ID = 1", false,
       "MessageData0001 of " + db + " holds 5 rows where Messages counts 12402"},
      {"a count 2^32 above the rows'", "UPDATE Messages SET MessageCount = 4294967301 WHERE ID = 1", false,
       "MessageData0001 of " + db + " holds 5 rows where Messages counts 4294967301"},
  };
  const struct {
    const char* what;
    const char* settings;
    double rate;
  } shapes[] = {{"grouped", "", -1}, {"per channel", "GroupMessages=0\n", -1}, {"resampled", "", 0.5}};
  for (const auto& c : cases) {
    FxMessage damaged = Msg("M", "N", {Sig("V"), Sig("W")}, {});
    for (int i = 0; i < 5; ++i) damaged.rows.push_back({S + 0.25 * i, static_cast<double>(i), 10.0 + i});
    damaged.timeIndex = c.timeIndex;
    FxDatabase layout;
    layout.messages = {damaged, Msg("Intact", "N", {Sig("X")}, {{S, 1}, {S + 1, 2}})};
    for (const auto& shape : shapes) {
      WriteSignalDb(db, layout);
      Alter(db, c.edit);
      WriteSettings(shape.settings);
      int result = -1;
      const std::string printed = Printed([&] { result = Export(db, dir.File("out.dat"), shape.rate); });
      EXPECT_EQ(result, 1) << c.what << ", " << shape.what;
      EXPECT_EQ(printed, c.line + "\n") << c.what << ", " << shape.what;
    }
  }
}

// Columns that take the names of the row number (numbering the rows
// backwards, so that reading them as the row number would turn the rows
// around): every shape writes the rows in the order they were stored,
// byte for byte what it writes without those columns.
TEST_F(ExportTest, ColumnsNamedLikeTheRowNumberLeaveTheRowOrder) {
  const struct {
    const char* what;
    const char* edit;  // on the fast message's table, whose rows include two at one time
  } cases[] = {
      {"a column named rowid",
       "ALTER TABLE MessageData0001 ADD COLUMN rowid; UPDATE MessageData0001 SET rowid = -_rowid_"},
      {"columns taking every name",
       "ALTER TABLE MessageData0001 ADD COLUMN rowid; ALTER TABLE MessageData0001 ADD COLUMN _rowid_;"
       "UPDATE MessageData0001 SET rowid = -oid, _rowid_ = -oid; ALTER TABLE MessageData0001 ADD COLUMN oid;"
       "UPDATE MessageData0001 SET oid = rowid"},
  };
  const std::string plain = dir.File("plain.db");
  WriteSignalDb(plain, RateDatabase());
  auto shapes = [&](const std::string& database) {
    std::vector<std::string> bytes;
    for (const char* settings : {"", "GroupMessages=0\n"}) {
      WriteSettings(settings);
      EXPECT_EQ(Export(database, dir.File("out.dat")), 1) << settings;
      bytes.push_back(FileBytes(dir.File("out.dat")));
    }
    WriteSettings("");
    for (bool byLookup : {false, true}) bytes.push_back(ResampledBytes(database, dir.File("rate.dat"), 250, byLookup));
    return bytes;
  };
  const std::vector<std::string> expected = shapes(plain);
  for (const auto& c : cases) {
    WriteSignalDb(db, RateDatabase());
    Alter(db, c.edit);
    const std::vector<std::string> written = shapes(db);
    const char* shapeNames[] = {"grouped", "per channel", "resampled, streamed", "resampled by lookups"};
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_GT(expected[k].size(), 400u) << shapeNames[k];
      EXPECT_TRUE(written[k] == expected[k]) << c.what << ": " << shapeNames[k];
    }
  }
}

// The index is optional: a database that another connection holds is
// exported without it, at once.
TEST_F(ExportTest, ForcedRateOfADatabaseAReaderHoldsGoesWithoutTheIndex) {
  WriteSignalDb(db, RateDatabase());
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT TIME_VAL FROM MessageData0001", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  int result = -1;
  const std::string printed = Printed([&] { result = Export(db, dir.File("out.mf4"), 0.5); });
  sqlite3_finalize(stmt);
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  ASSERT_EQ(result, 1) << printed;
  const ReadMdf mdf = ReadExport(dir.File("out.mf4"));
  ASSERT_EQ(mdf.groups.size(), 1u);
  EXPECT_EQ(mdf.groups[0].recordCount, 20u);
  EXPECT_EQ(mdf.groups[0].channels[0].values[3], 6.0);
  EXPECT_EQ(Rows(db, "SELECT name FROM sqlite_master WHERE type = 'index'"), Table{});
}

// Another connection changes the schema between the preparation of the
// index statement and its step: SQLite prepares it again, and the export
// goes on with its index.
TEST_F(ExportTest, ForcedRateGoesOnWhenAnotherConnectionChangesTheSchemaUnderTheIndexStatement) {
  WriteSignalDb(db, RateDatabase());
  CppSQLite3DB conn;
  conn.open(widestring(db.c_str()).c_str());
  struct Change {
    std::string db;
    int made = 0;
  } change{db};
  // Called as each statement starts, once its preparation is done.
  sqlite3_trace_v2(
      conn.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* statement, void*) {
        auto* c = static_cast<Change*>(context);
        if (c->made == 0 && std::string(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))).rfind("CREATE INDEX", 0) == 0) {
          ++c->made;
          Alter(c->db, "CREATE TABLE Elsewhere (x)");
        }
        return 0;
      },
      &change);
  ExportOptions options;
  options.createIndex = true;
  int result = -1;
  EXPECT_NO_THROW(result = ExportOver(conn, dir.File("out.mf4"), 500, options));
  sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
  EXPECT_EQ(change.made, 1);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(ReadExport(dir.File("out.mf4")).groups[0].recordCount, 20u);
  EXPECT_EQ(Value(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'"), Cell(2LL));
}

// The export makes the index only once its output has been checked: a refused
// output leaves the database as it was.
TEST_F(ExportTest, IndexIsMadeOnlyForAnOutputThatCanBeWritten) {
  WriteSignalDb(db, RateDatabase());
  const std::string outputs[] = {db, dir.File("no/such/folder/out.mf4"), dir.File("out.mf4")};
  for (const std::string& output : outputs) {
    int written = 0;
    const std::string printed =
        Printed([&] { written = ExportToMdfForceRate(db.c_str(), output.c_str(), 0.5); });
    const Cell indices = Value(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index'");
    if (output == outputs[2]) {
      EXPECT_EQ(written, 1) << printed;
      EXPECT_EQ(indices, Cell(2LL));
      EXPECT_EQ(ReadExport(output).groups[0].recordCount, 20u);
    } else {
      EXPECT_EQ(written, 0) << output;
      EXPECT_NE(printed.find("MDF export failed"), std::string::npos) << printed;
      EXPECT_EQ(indices, Cell(0LL)) << output;
    }
  }
}

}  // namespace
