// What the builder makes of particular channels, in both MDF versions, seen
// through the database, the channel statistics, the channel list, the
// sequential reader and the export:
//   - a "State Encoded" column holds the state code of each record, so that
//     its ChannelStates row holds the record's text: range tables (numbered
//     from the last entry in version 3) and defaults included;
//   - channels whose values are not numbers (strings, byte arrays, wider
//     than 64 bits) are left out of all of them alike, with one line per
//     group, and the channels after them are numbered without gaps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConvertTestUtil.h"
#include "ExportTestUtil.h"
#include "MdfFixture.h"
#include "SignalDbFixture.h"
#include "foundation/jsonxx.h"
#include "interface/AliasValidation.h"
#include "interface/MDF2DB.h"
#include "interface/ZELDataFileInterface.h"

using namespace mdffix;
using namespace tlbtest;

namespace {

constexpr uint16_t kV3Double = 3;
constexpr uint16_t kV3String = 7;
constexpr uint16_t kV4Utf8String = 7;

// Raw values of the records; the range table holds [0, 9] low, [10, 19] mid,
// [20, 29] high and the default "none"; the value-to-text table 0 off, 1 on
// (version 4 also the default "other"; version 3 tables have no default).
const uint64_t kRange[] = {0, 5, 12, 25, 40};
const uint64_t kTable[] = {0, 1, 7, 1, 0};
const uint64_t kAfter[] = {10, 20, 30, 40, 50};

// One group: master, Range (u8 at 8), Table (u8 at 9), Text (a 4-byte
// string at 10), Wide (a 72-bit unsigned integer at 14), After (u8 at 23).
mdffix::File StatesFile(int version) {
  const bool v3 = version == 3;
  Channel master = Master("t");
  if (v3) master.dataType = kV3Double;
  Channel range = Ch("Range", kU, 8, 8);
  range.conversion =
      v3 ? Cc3TextRange({{0, 0, "none"}, {0, 9, "low"}, {10, 19, "mid"}, {20, 29, "high"}})
         : Cc4(8, {0, 9, 10, 19, 20, 29},
               {CcRef::Text("low"), CcRef::Text("mid"), CcRef::Text("high"), CcRef::Text("none")});
  Channel table = Ch("Table", kU, 8, 9);
  table.conversion = v3 ? Cc3TextTable({{0, "off"}, {1, "on"}}) : Cc4ValueToText({{0, "off"}, {1, "on"}}, "other");
  Channel text = Ch("Text", v3 ? kV3String : kV4Utf8String, 32, 10);
  Channel wide = Ch("Wide", kU, 72, 14);
  Channel after = Ch("After", kU, 8, 23);
  mdffix::File file = File4({Group({master, range, table, text, wide, after}, 24, 5,
                                   [](uint64_t r, std::vector<uint8_t>& rec) {
                                     PutF64(rec, 0, 0.5 * static_cast<double>(r));
                                     PutBits(rec, 8, 0, 8, kRange[r]);
                                     PutBits(rec, 9, 0, 8, kTable[r]);
                                     for (int i = 0; i < 4; ++i) rec[10 + i] = static_cast<uint8_t>('a' + r + i);
                                     for (int i = 0; i < 9; ++i) rec[14 + i] = 0xA5;
                                     PutBits(rec, 23, 0, 8, kAfter[r]);
                                   })});
  file.version = version;
  return file;
}

// The database exported to path and read back.
ReadMdf ExportAndRead(const std::string& db, const std::string& path) {
  EXPECT_EQ(ExportToMdf(db.c_str(), path.c_str()), 1);
  return ReadExport(path);
}

// The text of each record of an exported channel ("-" for none).
std::vector<std::string> TextsOf(const ReadChannel& c) {
  std::vector<std::string> texts;
  for (double v : c.values) {
    const auto state = c.states.find(v);
    texts.push_back(state == c.states.end() ? "-" : state->second);
  }
  return texts;
}

const char* const kLeftOutLine = "Channel group 1: channels left out, their values are not numbers: Text, Wide\n";

class ConvertChannels : public ::testing::TestWithParam<int> {
 protected:
  TempDir dir;
};

TEST_P(ConvertChannels, StateEncodedColumnsHoldTheCodeWhoseStateTextIsTheRecordsText) {
  const std::string mdf = WriteMdf(StatesFile(GetParam()), dir.File("states.mdf"));
  const std::string db = dir.File("states.db");
  EXPECT_EQ(Printed([&] { EXPECT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1); }), kLeftOutLine);

  // The text of every record, looked up as a reader does: the row of the
  // signal whose NumVal equals the stored value.
  const std::string lookup =
      "SELECT (SELECT StateText FROM ChannelStates WHERE ChannelId = 1 AND NumVal = d.Signal1), "
      "(SELECT StateText FROM ChannelStates WHERE ChannelId = 2 AND NumVal = d.Signal2) "
      "FROM MessageData0001 d ORDER BY rowid";
  const Cell tableText = GetParam() == 3 ? Cell() : Cell("other");  // raw 7: no entry, so the default
  EXPECT_EQ(Rows(db, lookup), (Table{{"low", "off"}, {"low", "on"}, {"mid", tableText}, {"high", "on"},
                                     {"none", "off"}}));

  // The stored values are the conversion's codes: version 3 numbers the
  // ranges from the last entry down.
  const std::vector<long long> codes = GetParam() == 3 ? std::vector<long long>{2, 2, 1, 0, 3}
                                                       : std::vector<long long>{0, 0, 1, 2, 3};
  const long long tableRaw7 = GetParam() == 3 ? 7 : 2;  // stands without a default; else the default's code
  EXPECT_EQ(Rows(db, "SELECT Signal1, Signal2 FROM MessageData0001 ORDER BY rowid"),
            (Table{{codes[0], 0LL}, {codes[1], 1LL}, {codes[2], tableRaw7}, {codes[3], 1LL}, {codes[4], 0LL}}));

  // Statistics describe the stored codes, in the database and in the
  // channel statistics alike.
  double sum = 0;
  for (long long c : codes) sum += static_cast<double>(c);
  EXPECT_EQ(Rows(db, "SELECT Name, SignalType, MinVal, MaxVal, AvgVal, Slope, Offset FROM Channels WHERE ID = 1"),
            (Table{{"Range", "State Encoded", 0.0, 3.0, sum / 5, 1.0, 0.0}}));
  const std::string stats = dir.File("stats.json");
  EXPECT_EQ(Printed([&] { EXPECT_EQ(GetChannelStatistics(mdf.c_str(), stats.c_str()), 1); }), kLeftOutLine);
  jsonxx::Object document;
  ASSERT_TRUE(document.parse(ReadText(stats)));
  const jsonxx::Object& first = document.get<jsonxx::Array>("Channels").get<jsonxx::Object>(0);
  EXPECT_EQ(first.get<jsonxx::String>("name"), "Range");
  EXPECT_EQ(first.get<jsonxx::Number>("min"), 0.0);
  EXPECT_EQ(first.get<jsonxx::Number>("max"), 3.0);
  EXPECT_DOUBLE_EQ(static_cast<double>(first.get<jsonxx::Number>("avg")), sum / 5);
  EXPECT_EQ(first.get<jsonxx::Number>("first_value"), static_cast<double>(codes[0]));

  // The export writes the same texts for the same records.
  const ReadMdf back = ExportAndRead(db, dir.File("states.mf4"));
  ASSERT_TRUE(back.ok);
  const ReadChannel* range = back.Find("Range");
  const ReadChannel* table = back.Find("Table");
  ASSERT_TRUE(range != nullptr && table != nullptr);
  EXPECT_EQ(TextsOf(*range), (std::vector<std::string>{"low", "low", "mid", "high", "none"}));
  EXPECT_EQ(TextsOf(*table), (std::vector<std::string>{"off", "on", GetParam() == 3 ? "-" : "other", "on", "off"}));
}

TEST_P(ConvertChannels, ChannelsHoldingNoNumberAreLeftOutOfDatabaseListAndStatistics) {
  const std::string mdf = WriteMdf(StatesFile(GetParam()), dir.File("states.mdf"));
  const std::string db = dir.File("states.db");
  const std::string list = dir.File("list.json");
  const std::string stats = dir.File("stats.json");
  ASSERT_EQ(Printed([&] {
              EXPECT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1);
              EXPECT_EQ(GetChannels(mdf.c_str(), list.c_str()), 1);
              EXPECT_EQ(GetChannelStatistics(mdf.c_str(), stats.c_str()), 1);
            }),
            std::string(kLeftOutLine) + kLeftOutLine + kLeftOutLine);

  // The channels after them are numbered on without a gap.
  EXPECT_EQ(Rows(db, "SELECT SignalCount FROM Messages"), (Table{{3}}));
  EXPECT_EQ(Rows(db, "SELECT ID, MessageChannel, Name, MinVal, MaxVal FROM Channels WHERE ID > 0 ORDER BY ID"),
            (Table{{1, 1, "Range", 0.0, 3.0},
                   {2, 2, "Table", 0.0, GetParam() == 3 ? 7.0 : 2.0},
                   {3, 3, "After", 10.0, 50.0}}));
  EXPECT_EQ(Rows(db, "SELECT name FROM pragma_table_info('MessageData0001') ORDER BY cid"),
            (Table{{"TIME_VAL"}, {"Signal1"}, {"Signal2"}, {"Signal3"}}));
  EXPECT_EQ(Rows(db, "SELECT Signal3 FROM MessageData0001 ORDER BY rowid"),
            (Table{{10LL}, {20LL}, {30LL}, {40LL}, {50LL}}));

  std::vector<std::string> listed, described;
  jsonxx::Object document;
  ASSERT_TRUE(document.parse(ReadText(list)));
  const jsonxx::Array& entries = document.get<jsonxx::Array>("Channels");
  for (unsigned i = 0; i < entries.size(); ++i) listed.push_back(entries.get<jsonxx::Object>(i).get<jsonxx::String>("name"));
  ASSERT_TRUE(document.parse(ReadText(stats)));
  const jsonxx::Array& statistics = document.get<jsonxx::Array>("Channels");
  for (unsigned i = 0; i < statistics.size(); ++i) {
    described.push_back(statistics.get<jsonxx::Object>(i).get<jsonxx::String>("name"));
  }
  const std::vector<std::string> stored = {"Range", "Table", "After"};
  EXPECT_EQ(listed, stored);
  EXPECT_EQ(described, stored);

  // The channel list opens the database built from the same file.
  double* values = nullptr;
  double* stamps = nullptr;
  int count = 0;
  int stampCount = 0;
  OpenDataFile(db.c_str(), list.c_str(), &values, &count, &stamps, &stampCount);
  ASSERT_NE(values, nullptr) << "the listed channels did not resolve";
  EXPECT_EQ(std::vector<double>(values, values + count),
            (std::vector<double>{GetParam() == 3 ? 2.0 : 0.0, 0.0, 10.0}));
  EXPECT_EQ(CloseDataFile(values, count), 1);

  // Validation finds the same channels in the file as in its database.
  const std::string out = dir.File("valid.json");
  for (const std::string& data : {mdf, db}) {
    SCOPED_TRACE(data);
    (void)Printed([&] {
      EXPECT_EQ(ValidateSignals(data.c_str(), R"({"Channels": [{"name": "Text"}]})", out.c_str()), 0);
      EXPECT_EQ(ValidateSignals(data.c_str(), R"({"Channels": [{"name": "After"}]})", out.c_str()), 1);
    });
  }
}

// A signal filter that names a string channel stores nothing for it, and
// says so; the filter's other channels keep their places.
TEST_P(ConvertChannels, FilteredStringChannelIsLeftOutWithItsLine) {
  const std::string mdf = WriteMdf(StatesFile(GetParam()), dir.File("states.mdf"));
  const std::string db = dir.File("states.db");
  const std::string filter = "{\"Channels\": [{\"name\": \"Text\"}, {\"name\": \"After\"}]}";
  ASSERT_EQ(Printed([&] { EXPECT_EQ(CreateDatabaseForSignals(mdf.c_str(), filter.c_str(), db.c_str()), 1); }),
            "Channel group 1: channels left out, their values are not numbers: Text\n");
  EXPECT_EQ(Rows(db, "SELECT ID, MessageChannel, Name FROM Channels WHERE ID > 0"), (Table{{1, 1, "After"}}));
  EXPECT_EQ(Rows(db, "SELECT SignalCount FROM Messages"), (Table{{1}}));
}

// A default code one above the channel's largest raw value, and a nested
// conversion's fractional value, are stored as they are; the Channels row
// describes a type that holds them, so that the export writes them whole
// and its texts still match.
TEST(ConvertStateCodes, CodesBeyondTheChannelsTypeAreDescribedAndExportedWhole) {
  TempDir dir;
  const uint64_t raw[] = {0, 255, 7, 1};
  const mdffix::File file = File4({Group(
      {Master("t"),
       WithConversion(Ch("Full", kU, 8, 8), Cc4ValueToText({{0, "zero"}, {255, "max"}}, "other")),
       WithConversion(Ch("Scaled", kU, 8, 9),
                      Cc4(7, {0, 1}, {CcRef::Text("zero"), CcRef::Nested(Cc4Linear(0, 0.5)), CcRef::Text("other")}))},
      10, 4, [&](uint64_t r, std::vector<uint8_t>& rec) {
        PutF64(rec, 0, static_cast<double>(r));
        PutBits(rec, 8, 0, 8, raw[r]);
        PutBits(rec, 9, 0, 8, raw[r]);
      })});
  const std::string mdf = WriteMdf(file, dir.File("codes.mf4"));
  const std::string db = dir.File("codes.db");
  ASSERT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1);
  EXPECT_EQ(Rows(db, "SELECT Signal1, Signal2 FROM MessageData0001 ORDER BY rowid"),
            (Table{{0LL, 0LL}, {255LL, 2LL}, {256LL, 2LL}, {256LL, 0.5}}));
  EXPECT_EQ(Rows(db, "SELECT Name, DataType, BitLength FROM Channels WHERE ID > 0 ORDER BY ID"),
            (Table{{"Full", 0, 9}, {"Scaled", 4, 64}}));

  const ReadMdf back = ExportAndRead(db, dir.File("codes_out.mf4"));
  ASSERT_TRUE(back.ok);
  const ReadChannel* full = back.Find("Full");
  const ReadChannel* scaled = back.Find("Scaled");
  ASSERT_TRUE(full != nullptr && scaled != nullptr);
  EXPECT_EQ(full->values, (std::vector<double>{0, 255, 256, 256}));
  EXPECT_EQ(scaled->values, (std::vector<double>{0, 2, 2, 0.5}));
  EXPECT_EQ(TextsOf(*full), (std::vector<std::string>{"zero", "max", "other", "other"}));
}

INSTANTIATE_TEST_SUITE_P(Versions, ConvertChannels, ::testing::Values(3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Version" + std::to_string(info.param);
                         });

}  // namespace
