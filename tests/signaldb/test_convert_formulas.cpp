// Text formulas (version 4 algebraic conversions, version 3 formula 10) are
// not evaluated. Their channels keep their raw values, in the database and
// in the channel statistics alike, and each conversion and each statistics
// call says so in one line per channel, and per group whose master has one:
//   - a formula that a text table nests counts where the channel's raw
//     values can reach it, and not where its keys or ranges leave it none;
//   - with a signal filter only the channels converted are named, a master
//     when its group is converted;
//   - the channel list says nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConvertTestUtil.h"
#include "MdfFixture.h"
#include "SignalDbFixture.h"
#include "foundation/jsonxx.h"
#include "interface/MDF2DB.h"

using namespace mdffix;
using namespace tlbtest;

namespace {

constexpr uint64_t kRecords = 5;
const uint16_t kSpeed[kRecords] = {30, 10, 50, 20, 40};
const uint8_t kGear[kRecords] = {0, 1, 2, 7, 1};   // 2 and 7 reach the default formula
const uint8_t kMode[kRecords] = {3, 0, 1, 2, 3};   // every value has its own text

// Group 1: a virtual master whose formula would give r * r / 100 s;
//   Speed (u16 at 0) with a formula; Plain (i8 at 2) without a conversion;
//   Scaled (u8 at 3), linear; Gear (u8 at 4), texts for 0 and 1 and a
//   formula as its default; Mode (2 bits at 5), a text for each of its four
//   values and a formula as a default that no value reaches.
// Group 2: a master of its own (double at 0, 0.5 s steps) without formula;
//   Other (u8 at 8) without a conversion; Temp (u8 at 9) with a formula.
mdffix::File FormulaFile() {
  const CcWriter unreachedDefault =
      Cc4(7, {0, 1, 2, 3},
          {CcRef::Text("off"), CcRef::Text("low"), CcRef::Text("mid"), CcRef::Text("high"),
           CcRef::Nested(Cc4Formula("X*1000"))});
  const CcWriter gear =
      Cc4(7, {0, 1}, {CcRef::Text("N"), CcRef::Text("1st"), CcRef::Nested(Cc4Formula("X+100"))});
  return File4({Group({VirtualMaster("t", Cc4Formula("X*X/100")),
                       WithConversion(Ch("Speed", kU, 16, 0), Cc4Formula("X*0.1")), Ch("Plain", kI, 8, 2),
                       WithConversion(Ch("Scaled", kU, 8, 3), Cc4Linear(1, 2)),
                       WithConversion(Ch("Gear", kU, 8, 4), gear),
                       WithConversion(Ch("Mode", kU, 2, 5), unreachedDefault)},
                      6, kRecords,
                      [](uint64_t r, std::vector<uint8_t>& rec) {
                        PutBits(rec, 0, 0, 16, kSpeed[r]);
                        PutBits(rec, 2, 0, 8, static_cast<uint8_t>(-static_cast<int>(r)));
                        PutBits(rec, 3, 0, 8, r);
                        PutBits(rec, 4, 0, 8, kGear[r]);
                        PutBits(rec, 5, 0, 2, kMode[r]);
                      }),
                Group({Master("t2"), Ch("Other", kU, 8, 8), WithConversion(Ch("Temp", kU, 8, 9), Cc4Formula("X-40"))},
                      10, 2, [](uint64_t r, std::vector<uint8_t>& rec) {
                        PutF64(rec, 0, 0.5 * static_cast<double>(r));
                        PutBits(rec, 8, 0, 8, r + 1);
                        PutBits(rec, 9, 0, 8, 60 + r);
                      })});
}

const char kMasterLine[] =
    "Channel group 1: master channel t has a formula (\"X*X/100\") that is not evaluated; its raw values are stored "
    "as the group's times\n";
const char kSpeedLine[] =
    "Channel group 1: channel Speed has a formula (\"X*0.1\") that is not evaluated; its raw values are stored\n";
const char kGearLine[] =
    "Channel group 1: the text table of channel Gear holds a formula (\"X+100\") that is not evaluated; the raw "
    "values that reach it are stored\n";
const char kTempLine[] =
    "Channel group 2: channel Temp has a formula (\"X-40\") that is not evaluated; its raw values are stored\n";

jsonxx::Array StatisticsOf(const std::string& jsonPath) {
  jsonxx::Object document;
  EXPECT_TRUE(document.parse(ReadText(jsonPath))) << jsonPath;
  return document.has<jsonxx::Array>("Channels") ? document.get<jsonxx::Array>("Channels") : jsonxx::Array();
}

double NumberOf(const jsonxx::Object& entry, const char* key) {
  EXPECT_TRUE(entry.has<jsonxx::Number>(key)) << key;
  return entry.has<jsonxx::Number>(key) ? static_cast<double>(entry.get<jsonxx::Number>(key)) : 0.0;
}

TEST(TextFormulas, EachChannelAndMasterIsNamedOnceAndKeepsItsRawValues) {
  TempDir dir;
  const std::string mdf = WriteMdf(FormulaFile(), dir.File("formulas.mf4"));
  const std::string db = dir.File("formulas.db");
  const std::string stats = dir.File("stats.json");
  const std::string list = dir.File("list.json");
  const std::string lines = std::string(kMasterLine) + kSpeedLine + kGearLine + kTempLine;

  EXPECT_EQ(Printed([&] { EXPECT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1); }), lines);
  EXPECT_EQ(Printed([&] { EXPECT_EQ(GetChannelStatistics(mdf.c_str(), stats.c_str()), 1); }), lines);
  EXPECT_EQ(Printed([&] { EXPECT_EQ(GetChannels(mdf.c_str(), list.c_str()), 1); }), "");

  // The raw values, as ever: times are the record index (0, 1, 2 ... s, not
  // 0, 0.01, 0.04 ...), Speed its raw integer as a "Double" of slope 1, Gear
  // its raw value where the default formula takes it.
  Table rows;
  for (uint64_t r = 0; r < kRecords; ++r) {
    rows.push_back({kFixtureStart + static_cast<double>(r), static_cast<double>(kSpeed[r]),
                    -static_cast<long long>(r), static_cast<long long>(r), static_cast<long long>(kGear[r]),
                    static_cast<long long>(kMode[r])});
  }
  EXPECT_EQ(Rows(db, "SELECT * FROM MessageData0001 ORDER BY rowid"), rows);
  EXPECT_EQ(Rows(db, "SELECT * FROM MessageData0002 ORDER BY rowid"),
            (Table{{kFixtureStart, 1LL, 60.0}, {kFixtureStart + 0.5, 2LL, 61.0}}));
  EXPECT_EQ(Rows(db, "SELECT Name, SignalType, Slope, Offset FROM Channels WHERE ID > 0 ORDER BY ID"),
            (Table{{"Speed", "Double", 1.0, 0.0},
                   {"Plain", "RawValue", 1.0, 0.0},
                   {"Scaled", "RawValue", 2.0, 1.0},
                   {"Gear", "State Encoded", 1.0, 0.0},
                   {"Mode", "State Encoded", 1.0, 0.0},
                   {"Other", "RawValue", 1.0, 0.0},
                   {"Temp", "Double", 1.0, 0.0}}));
  EXPECT_EQ(Rows(db, "SELECT MinTime, MaxTime FROM Messages WHERE ID = 1"),
            (Table{{kFixtureStart, kFixtureStart + static_cast<double>(kRecords - 1)}}));

  // The statistics: raw times and raw values too.
  const jsonxx::Array entries = StatisticsOf(stats);
  ASSERT_EQ(entries.size(), 7u);
  const jsonxx::Object& speed = entries.get<jsonxx::Object>(0);
  EXPECT_EQ(speed.get<jsonxx::String>("name"), "Speed");
  EXPECT_EQ(NumberOf(speed, "min_time"), 0.0);
  EXPECT_EQ(NumberOf(speed, "max_time"), static_cast<double>(kRecords - 1));
  EXPECT_EQ(NumberOf(speed, "min"), 10.0);
  EXPECT_EQ(NumberOf(speed, "time_at_min"), 1.0);
  EXPECT_EQ(NumberOf(speed, "max"), 50.0);
  EXPECT_EQ(NumberOf(speed, "time_at_max"), 2.0);
  const jsonxx::Object& temp = entries.get<jsonxx::Object>(6);
  EXPECT_EQ(temp.get<jsonxx::String>("name"), "Temp");
  EXPECT_EQ(NumberOf(temp, "first_value"), 60.0);
  EXPECT_EQ(NumberOf(temp, "max"), 61.0);
}

// With a filter, the lines name what the filter lets through: a data
// channel when it is stored, a master when its group is converted.
TEST(TextFormulas, ASignalFilterNamesOnlyTheChannelsConverted) {
  TempDir dir;
  const std::string mdf = WriteMdf(FormulaFile(), dir.File("formulas.mf4"));
  const std::string db = dir.File("filtered.db");
  struct Case {
    const char* filter;
    std::string lines;
  };
  const Case cases[] = {
      // Group 1 converted for Plain: its master, no other channel.
      {R"({"Channels": [{"name": "Plain"}]})", kMasterLine},
      {R"({"Channels": [{"name": "Gear"}, {"name": "Mode"}]})", std::string(kMasterLine) + kGearLine},
      // Group 1 not converted: nothing of it.
      {R"({"Channels": [{"name": "Other"}]})", ""},
      {R"({"Channels": [{"name": "Temp"}, {"name": "Other"}]})", kTempLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(Printed([&] { EXPECT_EQ(CreateDatabaseForSignals(mdf.c_str(), c.filter, db.c_str()), 1); }), c.lines);
  }
}

// Version 3 formula 10, on a master and on a data channel.
TEST(TextFormulas, Version3FormulasAreNamedAndTheirRawValuesStored) {
  TempDir dir;
  Channel master = WithConversion(Master("time"), Cc3Formula("X1/1000"));
  master.dataType = 3;  // a version 3 double
  const Channel speed = WithConversion(Ch("Speed", kU, 16, 8), Cc3Formula("X1*X1"));
  mdffix::File file = File4({Group({master, speed, Ch("Count", kU, 8, 10)}, 11, 3,
                                   [](uint64_t r, std::vector<uint8_t>& rec) {
                                     PutF64(rec, 0, 1000.0 * static_cast<double>(r));
                                     PutBits(rec, 8, 0, 16, 7 * r + 1);
                                     PutBits(rec, 10, 0, 8, r);
                                   })});
  file.version = 3;
  const std::string mdf = WriteMdf(file, dir.File("formulas.dat"));
  const std::string db = dir.File("formulas.db");
  const std::string stats = dir.File("stats.json");
  const std::string lines =
      "Channel group 1: master channel time has a formula (\"X1/1000\") that is not evaluated; its raw values are "
      "stored as the group's times\n"
      "Channel group 1: channel Speed has a formula (\"X1*X1\") that is not evaluated; its raw values are stored\n";

  EXPECT_EQ(Printed([&] { EXPECT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1); }), lines);
  EXPECT_EQ(Printed([&] { EXPECT_EQ(GetChannelStatistics(mdf.c_str(), stats.c_str()), 1); }), lines);
  const double start = StartOf(mdf);
  EXPECT_EQ(Rows(db, "SELECT * FROM MessageData0001 ORDER BY rowid"),
            (Table{{start, 1.0, 0LL}, {start + 1000.0, 8.0, 1LL}, {start + 2000.0, 15.0, 2LL}}));
  const jsonxx::Array entries = StatisticsOf(stats);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(NumberOf(entries.get<jsonxx::Object>(0), "max_time"), 2000.0);
  EXPECT_EQ(NumberOf(entries.get<jsonxx::Object>(0), "max"), 15.0);
}

// A long formula over several lines stays on one line, cut.
TEST(TextFormulas, ALongFormulaOverSeveralLinesIsQuotedOnOneLine) {
  TempDir dir;
  const std::string formula = "X\n+\t1" + std::string(300, ' ') + "+ 2";
  const std::string mdf =
      WriteMdf(File4({Group({Master("t"), WithConversion(Ch("Long", kU, 8, 8), Cc4Formula(formula))}, 9, 1,
                            [](uint64_t, std::vector<uint8_t>&) {})}),
               dir.File("long.mf4"));
  const std::string db = dir.File("long.db");
  EXPECT_EQ(Printed([&] { EXPECT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1); }),
            "Channel group 1: channel Long has a formula (\"X + 1" + std::string(195, ' ') +
                "...\") that is not evaluated; its raw values are stored\n");
}

}  // namespace
