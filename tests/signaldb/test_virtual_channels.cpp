// Version 4 virtual channels, which hold no bits of the record: the raw value
// of record r is r, through the channel's conversion.
//   - a virtual master (channel type 3, time) is its group's master in the
//     database, the channel statistics, the channel list and validation
//     alike: each record's time is its conversion of the record index (the
//     index itself without a conversion), and it is neither listed nor
//     stored as a signal;
//   - a virtual data channel (channel type 3 not synchronised on time, or
//     type 6) is stored and described as the record index it stands for;
//   - a real file whose master times are exactly linear in the record index
//     converts to the same database once its master is made virtual.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ConvertTestUtil.h"
#include "ExportTestUtil.h"
#include "MdfFixture.h"
#include "SignalDbFixture.h"
#include "TestData.h"
#include "foundation/jsonxx.h"
#include "interface/AliasValidation.h"
#include "interface/MDF2DB.h"
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/MDFFileOp.h"

using namespace mdffix;
using namespace tlbtest;

namespace {

constexpr uint64_t kRecords = 7;
const uint16_t kSpeed[kRecords] = {3, 9, 1, 9, 4, 0, 7};  // min at 5, max first at 1
const int8_t kTemp[kRecords] = {-5, 2, 8, 8, -7, 0, 1};   // min at 4, max first at 2

// A group's master and the time it gives record r.
struct MasterCase {
  const char* name;
  Channel master;
  std::function<double(uint64_t)> time;
};

void PrintTo(const MasterCase& c, std::ostream* out) { *out << c.name; }

std::vector<MasterCase> MasterCases() {
  Channel raw = WithConversion(Ch("t", kU, 32, 3, "", "s"), Cc4Linear(5, 0.01));
  raw.isTime = true;
  // A block that states a position and type anyway, past the record's end.
  Channel stated = VirtualMaster("t", Cc4Linear(5, 0.01));
  stated.dataType = kF;
  stated.bitCount = 64;
  stated.byteOffset = 1000;
  const auto linear = [](uint64_t r) { return 0.01 * static_cast<double>(r) + 5; };
  return {
      {"VirtualLinear", VirtualMaster("t", Cc4Linear(5, 0.01)), linear},
      {"VirtualWithoutConversion", VirtualMaster("t"), [](uint64_t r) { return static_cast<double>(r); }},
      {"VirtualStatingBits", stated, linear},
      // (0 r^2 + 1 r + 0) / (0 r^2 + 0 r + 2)
      {"VirtualRational", VirtualMaster("t", Cc4(2, {0, 1, 0, 0, 0, 2})),
       [](uint64_t r) { return static_cast<double>(r) / 2; }},
      // The same times from a master with bits: the statistics take its
      // physical value too, not its raw integer.
      {"IntegerWithLinearConversion", raw, linear},
  };
}

// One group: the case's master first, Speed (u16 at byte 0), Temp (i8 at
// byte 2); the integer master's raw value r at byte 3.
mdffix::File MasterFile(const MasterCase& c) {
  return File4({Group({c.master, Ch("Speed", kU, 16, 0), Ch("Temp", kI, 8, 2)}, 7, kRecords,
                      [](uint64_t r, std::vector<uint8_t>& rec) {
                        PutBits(rec, 0, 0, 16, kSpeed[r]);
                        PutBits(rec, 2, 0, 8, static_cast<uint8_t>(kTemp[r]));
                        PutBits(rec, 3, 0, 32, r);
                      })});
}

jsonxx::Array ChannelsOf(const std::string& jsonPath) {
  jsonxx::Object document;
  EXPECT_TRUE(document.parse(ReadText(jsonPath))) << jsonPath;
  return document.has<jsonxx::Array>("Channels") ? document.get<jsonxx::Array>("Channels") : jsonxx::Array();
}

std::vector<std::string> NamesOf(const jsonxx::Array& channels) {
  std::vector<std::string> names;
  for (unsigned i = 0; i < channels.size(); ++i) {
    names.push_back(channels.get<jsonxx::Object>(i).get<jsonxx::String>("name"));
  }
  return names;
}

double NumberOf(const jsonxx::Object& entry, const char* key) {
  EXPECT_TRUE(entry.has<jsonxx::Number>(key)) << key;
  return entry.has<jsonxx::Number>(key) ? static_cast<double>(entry.get<jsonxx::Number>(key)) : 0.0;
}

// The database, the channel list and the channel statistics of an MDF file.
struct Outputs {
  explicit Outputs(const std::string& stem) : db(stem + ".db"), list(stem + "_list.json"), stats(stem + "_stats.json") {}
  // Writes all three; answers what the calls printed.
  std::string WriteFrom(const std::string& mdf) const {
    return Printed([&] {
      EXPECT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1) << mdf;
      EXPECT_EQ(GetChannels(mdf.c_str(), list.c_str()), 1) << mdf;
      EXPECT_EQ(GetChannelStatistics(mdf.c_str(), stats.c_str()), 1) << mdf;
    });
  }

  std::string db, list, stats;
};

class MasterTimes : public ::testing::TestWithParam<MasterCase> {
 protected:
  TempDir dir;
};

TEST_P(MasterTimes, EveryOutputTakesEachRecordsTimeFromTheMaster) {
  const MasterCase& c = GetParam();
  const std::string mdf = WriteMdf(MasterFile(c), dir.File("master.mf4"));
  const Outputs out(dir.File("master"));
  EXPECT_EQ(out.WriteFrom(mdf), "");
  const std::string& db = out.db;

  // The database: one row per record at the master's time, the master no
  // signal of its own.
  Table rows;
  for (uint64_t r = 0; r < kRecords; ++r) {
    rows.push_back({kFixtureStart + c.time(r), static_cast<long long>(kSpeed[r]), static_cast<long long>(kTemp[r])});
  }
  EXPECT_EQ(Rows(db, "SELECT * FROM MessageData0001 ORDER BY rowid"), rows);
  EXPECT_EQ(Rows(db, "SELECT SignalCount, MinTime, MaxTime, MessageCount FROM Messages"),
            (Table{{2, kFixtureStart + c.time(0), kFixtureStart + c.time(kRecords - 1), 7}}));
  EXPECT_EQ(Rows(db, "SELECT Name FROM Channels WHERE ID > 0 ORDER BY ID"), (Table{{"Speed"}, {"Temp"}}));

  // The channel list and the statistics name the data channels only; the
  // statistics' times are the master's, relative to the measurement start.
  const std::vector<std::string> stored = {"Speed", "Temp"};
  EXPECT_EQ(NamesOf(ChannelsOf(out.list)), stored);
  const jsonxx::Array entries = ChannelsOf(out.stats);
  ASSERT_EQ(NamesOf(entries), stored);
  struct Expected {
    uint64_t atMin, atMax;
    double min, max;
  };
  const Expected expected[] = {{5, 1, 0, 9}, {4, 2, -7, 8}};
  for (unsigned i = 0; i < 2; ++i) {
    SCOPED_TRACE(stored[i]);
    const jsonxx::Object& entry = entries.get<jsonxx::Object>(i);
    EXPECT_EQ(NumberOf(entry, "min_time"), c.time(0));
    EXPECT_EQ(NumberOf(entry, "max_time"), c.time(kRecords - 1));
    EXPECT_EQ(NumberOf(entry, "min"), expected[i].min);
    EXPECT_EQ(NumberOf(entry, "time_at_min"), c.time(expected[i].atMin));
    EXPECT_EQ(NumberOf(entry, "max"), expected[i].max);
    EXPECT_EQ(NumberOf(entry, "time_at_max"), c.time(expected[i].atMax));
  }

  // Validation against the MDF file finds the data channels, and not the
  // master, as against its database.
  const std::string valid = dir.File("valid.json");
  for (const std::string& data : {mdf, db}) {
    SCOPED_TRACE(data);
    (void)Printed([&] {
      const char* both = R"({"Channels": [{"name": "Temp"}, {"name": "Speed"}]})";
      EXPECT_EQ(ValidateSignals(data.c_str(), both, valid.c_str()), 2);
      EXPECT_EQ(ValidateSignals(data.c_str(), R"({"Channels": [{"name": "t"}]})", valid.c_str()), 0);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Masters, MasterTimes, ::testing::ValuesIn(MasterCases()),
                         [](const ::testing::TestParamInfo<MasterCase>& info) { return info.param.name; });

// Virtual data channels hold the record index through their conversion:
// stored as the raw index (slope and offset kept) or as the state code, and
// described wide enough for the last index, so that the export writes every
// index whole (300 records: more than 8 bits).
TEST(VirtualDataChannels, HoldTheRecordIndexThroughTheirConversion) {
  constexpr uint64_t kCount = 300;
  TempDir dir;
  const mdffix::File file = File4({Group(
      {Master("t"), VirtualCh("Count", 3), VirtualCh("Scaled", 6, Cc4Linear(1, 2)),
       VirtualCh("State", 6, Cc4ValueToText({{0, "first"}, {1, "second"}}, "later"))},
      8, kCount, [](uint64_t r, std::vector<uint8_t>& rec) { PutF64(rec, 0, 0.5 * static_cast<double>(r)); })});
  const std::string mdf = WriteMdf(file, dir.File("virtual.mf4"));
  const Outputs out(dir.File("virtual"));
  EXPECT_EQ(out.WriteFrom(mdf), "");
  const std::string& db = out.db;

  Table rows;
  for (uint64_t r = 0; r < kCount; ++r) {
    const auto index = static_cast<long long>(r);
    rows.push_back({kFixtureStart + 0.5 * static_cast<double>(r), index, index, r < 2 ? index : 2LL});
  }
  EXPECT_EQ(Rows(db, "SELECT * FROM MessageData0001 ORDER BY rowid"), rows);
  EXPECT_EQ(Rows(db, "SELECT Name, SignalType, DataType, BitLength, Slope, Offset, MinVal, MaxVal FROM Channels "
                     "WHERE ID > 0 ORDER BY ID"),
            (Table{{"Count", "RawValue", 0, 9, 1.0, 0.0, 0.0, 299.0},
                   {"Scaled", "RawValue", 0, 9, 2.0, 1.0, 0.0, 299.0},
                   {"State", "State Encoded", 0, 9, 1.0, 0.0, 0.0, 2.0}}));

  const std::vector<std::string> stored = {"Count", "Scaled", "State"};
  EXPECT_EQ(NamesOf(ChannelsOf(out.list)), stored);
  const jsonxx::Array entries = ChannelsOf(out.stats);
  ASSERT_EQ(NamesOf(entries), stored);
  const double firstLastMinMax[][4] = {{0, 299, 0, 299}, {1, 599, 1, 599}, {0, 2, 0, 2}};
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(stored[i]);
    const jsonxx::Object& entry = entries.get<jsonxx::Object>(i);
    EXPECT_EQ(NumberOf(entry, "first_value"), firstLastMinMax[i][0]);
    EXPECT_EQ(NumberOf(entry, "min"), firstLastMinMax[i][2]);
    EXPECT_EQ(NumberOf(entry, "max"), firstLastMinMax[i][3]);
    EXPECT_EQ(NumberOf(entry, "time_at_max"), 0.5 * static_cast<double>(i == 2 ? 2 : kCount - 1));
  }

  const std::string back = dir.File("back.mf4");
  ASSERT_EQ(ExportToMdf(db.c_str(), back.c_str()), 1);
  const ReadMdf exported = ReadExport(back);
  ASSERT_TRUE(exported.ok);
  const ReadChannel* count = exported.Find("Count");
  const ReadChannel* scaled = exported.Find("Scaled");
  ASSERT_TRUE(count != nullptr && scaled != nullptr);
  std::vector<double> indices, doubled;
  for (uint64_t r = 0; r < kCount; ++r) {
    indices.push_back(static_cast<double>(r));
    doubled.push_back(2.0 * static_cast<double>(r) + 1);
  }
  EXPECT_EQ(count->values, indices);
  EXPECT_EQ(scaled->values, doubled);

  const std::string valid = dir.File("valid.json");
  (void)Printed([&] {
    EXPECT_EQ(ValidateSignals(mdf.c_str(), R"({"Channels": [{"name": "Count"}]})", valid.c_str()), 1);
  });
}

// ---- A real recording with its master made virtual ------------------------------

// A sample file of one group whose master (a double) holds exactly
// 0.001 * r for record r.
const char kLinearSample[] = "/asam-examples/datatypes/integer_types/dSPACE_IntegerTypes.mf4";

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return bytes;
  uint8_t buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(in);
  return bytes;
}

// Every row of every table the builder writes, in a fixed order.
Table Everything(const std::string& db) {
  Table all;
  for (const char* sql : {"SELECT * FROM Messages ORDER BY ID", "SELECT * FROM Channels ORDER BY ID",
                          "SELECT * FROM ChannelStates ORDER BY ChannelId, NumVal",
                          "SELECT * FROM Network_Statistics", "SELECT * FROM MessageData0001 ORDER BY rowid"}) {
    const Table rows = Rows(db, sql);
    all.insert(all.end(), rows.begin(), rows.end());
  }
  return all;
}

TEST(VirtualMasterRealFile, LinearTimesGiveTheSameDatabaseAsTheStoredMaster) {
  TLB_REQUIRE_TESTDATA();
  const std::string originalPath = TestDataDir() + kLinearSample;

  // The master's times, checked to be exactly offset + factor * r.
  double factor = 0, offset = 0;
  uint64_t masterCn = 0, masterLinks = 0, records = 0;
  {
    CMDFFileOp mdf;
    ASSERT_TRUE(mdf.ReadFile(originalPath.c_str())) << originalPath;
    const std::vector<CCNBlockOp*> channels = AllChannels(mdf);
    ASSERT_FALSE(channels.empty());
    CCNBlockOp* master = channels[0]->GetTimeChannel();
    ASSERT_NE(master, nullptr);
    CCGBlockOp* group = master->GetChannelGroup();
    records = group->GetRecordCount();
    ASSERT_GE(records, 3u);
    masterCn = master->GetBlockOffset();
    masterLinks = master->GetLinkCount();
    std::vector<char> record(group->GetDataRecordSize());
    std::vector<double> times;
    for (uint64_t r = 0; r < records; ++r) {
      ASSERT_TRUE(group->ReadRecord(record.data(), r));
      times.push_back(master->getValue(record.data() + master->GetByteOffset() + master->GetStartBit() / 8, r));
    }
    offset = times[0];
    factor = times[1] - times[0];
    ASSERT_NE(factor, 0.0);
    for (uint64_t r = 0; r < records; ++r) {
      ASSERT_EQ(times[r], factor * static_cast<double>(r) + offset) << "record " << r;
    }
  }

  // The copy: the master turned virtual (no bits, data type 0) with the
  // linear conversion that gives those times, in a CC block appended at
  // the end.
  Image image;
  image.Bytes() = ReadBytes(originalPath);
  ASSERT_FALSE(image.Bytes().empty());
  const uint64_t types = masterCn + 24 + 8 * masterLinks;
  ASSERT_EQ(image.Bytes().at(types), 2);      // a master
  ASSERT_EQ(image.Bytes().at(types + 1), 1);  // on time
  image.U8(types, 3);
  image.U8(types + 2, 0);         // data type
  image.U8(types + 3, 0);         // bit offset
  image.U32(types + 4, 0);        // byte offset
  image.U32(types + 8, 0);        // bit count
  image.U64(masterCn + v4::kCnConversion, Cc4Linear(offset, factor)(image, 4));
  const TempFile written(image, "virtual_master.mf4");
  const std::string copy = written.path();
  {
    CMDFFileOp mdf;
    ASSERT_TRUE(mdf.ReadFile(copy.c_str()));
    const CCNBlockOp* master = AllChannels(mdf)[0]->GetTimeChannel();
    ASSERT_NE(master, nullptr);
    EXPECT_TRUE(master->IsVirtual());
  }

  // Both convert to the same rows, TIME_VAL to the last bit; the channel
  // lists and statistics agree as well.
  TempDir dir;
  const Outputs original(dir.File("original")), virtualCopy(dir.File("copy"));
  EXPECT_EQ(original.WriteFrom(originalPath), "");
  EXPECT_EQ(virtualCopy.WriteFrom(copy), "");
  EXPECT_EQ(Value(virtualCopy.db, "SELECT COUNT(*) FROM MessageData0001"), Cell(static_cast<long long>(records)));
  EXPECT_EQ(Everything(virtualCopy.db), Everything(original.db));
  EXPECT_EQ(ReadText(virtualCopy.list), ReadText(original.list));
  EXPECT_EQ(ReadText(virtualCopy.stats), ReadText(original.stats));
}

}  // namespace
