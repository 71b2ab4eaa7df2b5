// Damaged MDF files: every prefix of a valid file and files with bytes
// overwritten are converted and their channel lists and statistics written.
// Each call must answer 1 or 0 and leave, after a 1, a database whose every
// message has exactly MessageCount rows in each of its data tables.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ConvertTestUtil.h"
#include "MdfFixture.h"
#include "SignalDbFixture.h"
#include "interface/MDF2DB.h"
#include "signaldb/SignalDbSchema.h"

using namespace mdffix;
using namespace tlbtest;

namespace {

// Two groups, one with a linear and one with a value-to-text conversion, and
// a version 3 twin: the blocks a damaged file can break.
std::vector<mdffix::File> Originals() {
  auto fill = [](uint64_t r, std::vector<uint8_t>& rec) {
    mdffix::PutF64(rec, 0, 0.1 * static_cast<double>(r));
    mdffix::PutBits(rec, 8, 0, 16, r * 3);
    rec[10] = static_cast<uint8_t>(r % 3);
  };
  mdffix::File v4 = File4(
      {Group({Master("t", 0, "Msg | Net"), WithConversion(Ch("A", kU, 16, 8, "", "V"), mdffix::Cc4Linear(1, 2)),
              WithConversion(Ch("B", kU, 8, 10), mdffix::Cc4ValueToText({{0, "x"}, {1, "y"}}))},
             11, 6, fill),
       Group({Master("t2"), Ch("C", kI, 16, 8)}, 11, 4, fill)});
  return {v4, mdffix::SimpleFile(3, 6), mdffix::SimpleFile(3, 6, false)};
}

// Checks one damaged file; answers whether the conversion succeeded.
bool CheckOne(const TempDir& dir, const std::vector<uint8_t>& bytes) {
  const std::string mdf = dir.File("damaged.mdf");
  const std::string db = dir.File("damaged.db");
  const std::string json = dir.File("damaged.json");
  {
    FILE* out = std::fopen(mdf.c_str(), "wb");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  int converted = -1, listed = -1, stats = -1;
  (void)Printed([&] {
    converted = CreateDatabase(mdf.c_str(), db.c_str());
    listed = GetChannels(mdf.c_str(), json.c_str());
    stats = GetChannelStatistics(mdf.c_str(), json.c_str());
  });
  EXPECT_TRUE(converted == 0 || converted == 1);
  EXPECT_TRUE(listed == 0 || listed == 1);
  EXPECT_TRUE(stats == 0 || stats == 1);
  EXPECT_EQ(listed, stats);
  if (converted != 1) return false;
  // Rows and MessageCount agree in every data table of every message.
  for (const Row& m : Rows(db, "SELECT ID, SignalCount, MessageCount FROM Messages")) {
    for (int table = 1; table <= signaldb::DataTableCount(static_cast<int>(m[1].i)); ++table) {
      EXPECT_EQ(Value(db, "SELECT COUNT(*) FROM " + signaldb::DataTableName(static_cast<int>(m[0].i), table)), m[2])
          << "message " << m[0].i << " table " << table;
    }
  }
  return true;
}

TEST(ConvertDamagedFiles, EveryPrefix) {
  TempDir dir;
  for (const mdffix::File& file : Originals()) {
    mdffix::Image image(file.littleEndian);
    (void)mdffix::Build(file, image);
    const std::vector<uint8_t>& whole = image.Bytes();
    size_t succeeded = 0;
    // Every prefix around the blocks' start, then a stride through the rest.
    for (size_t length = 0; length <= whole.size(); length += length < 128 ? 1 : 7) {
      SCOPED_TRACE("prefix of " + std::to_string(length) + " bytes");
      succeeded += CheckOne(dir, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(length)));
    }
    EXPECT_TRUE(CheckOne(dir, whole));
    EXPECT_GT(succeeded, 0u);
  }
}

TEST(ConvertDamagedFiles, OverwrittenBytes) {
  TempDir dir;
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (const mdffix::File& file : Originals()) {
    mdffix::Image image(file.littleEndian);
    (void)mdffix::Build(file, image);
    for (int round = 0; round < 150; ++round) {
      std::vector<uint8_t> bytes = image.Bytes();
      // A few bytes anywhere, with values that make large counts and links.
      for (int k = 0; k < 1 + round % 4; ++k) {
        const size_t at = 64 + next() % (bytes.size() - 64);
        const uint8_t values[] = {0x00, 0xFF, 0x7F, 0x80, static_cast<uint8_t>(next())};
        bytes[at] = values[next() % 5];
      }
      SCOPED_TRACE("round " + std::to_string(round));
      (void)CheckOne(dir, bytes);
    }
  }
}

// Records of no bytes never run out of data: a huge record count must not
// keep the conversion or the statistics reading.
TEST(ConvertDamagedFiles, EmptyRecordsWithAHugeCount) {
  TempDir dir;
  mdffix::File file = File4({Group({Master("t"), Ch("A", kU, 8, 8)}, 0, 0, [](uint64_t, std::vector<uint8_t>&) {}),
                             Group({Master("t"), Ch("B", kU, 8, 8)}, 9, 1, [](uint64_t, std::vector<uint8_t>& rec) {
                               rec[8] = 7;
                             })});
  file.dataGroups[0].groups[0].recordCount = uint64_t{1} << 40;
  const std::string mdf = WriteMdf(file, dir.File("empty_records.mf4"));
  const std::string db = dir.File("empty_records.db");
  EXPECT_EQ(Printed([&] { EXPECT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1); }),
            "Channel group 1 left out: its records cannot be read\n");
  EXPECT_EQ(Rows(db, "SELECT Name, MessageCount FROM Messages"), (Table{{"Group0002", 1}}));
  const std::string json = dir.File("stats.json");
  EXPECT_EQ(Printed([&] { EXPECT_EQ(GetChannelStatistics(mdf.c_str(), json.c_str()), 1); }),
            "Channel group 1 left out: its records cannot be read\n");
}

// A master channel whose bits lie past the end of its record has no time to
// give (every row would get the same one): its group is left out, by the
// conversion and the statistics alike, and the other groups are converted.
TEST(ConvertDamagedFiles, MasterOutsideItsRecordLeavesItsGroupOut) {
  TempDir dir;
  auto fill = [](uint64_t r, std::vector<uint8_t>& rec) {
    mdffix::PutF64(rec, 0, static_cast<double>(r));
    rec[8] = static_cast<uint8_t>(r);
  };
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    mdffix::File file = File4({Group({Master("t"), Ch("A", kU, 8, 8)}, 9, 3, fill),
                               Group({Master("t"), Ch("B", kU, 8, 8)}, 9, 2, fill)});
    if (version == 3) {
      file.version = 3;
      for (mdffix::DataGroup& dg : file.dataGroups) {
        for (mdffix::Channel& c : dg.groups[0].channels) c.dataType = c.isTime ? 3 : 0;
      }
    }
    file.dataGroups[0].groups[0].channels[0].byteOffset = 4;  // bytes 4 to 11 of a 9-byte record
    const std::string mdf = WriteMdf(file, dir.File(version == 3 ? "master.mdf" : "master.mf4"));
    const std::string db = dir.File("master.db");
    EXPECT_EQ(Printed([&] { EXPECT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1); }),
              "Channel group 1 left out: its records cannot be read\n");
    EXPECT_EQ(Rows(db, "SELECT Name, MessageCount FROM Messages"), (Table{{"Group0002", 2}}));
    EXPECT_EQ(Rows(db, "SELECT TIME_VAL - (SELECT MIN(TIME_VAL) FROM MessageData0001), Signal1 FROM MessageData0001"),
              (Table{{0.0, 0}, {1.0, 1}}));
    const std::string json = dir.File("master.json");
    EXPECT_EQ(Printed([&] { EXPECT_EQ(GetChannelStatistics(mdf.c_str(), json.c_str()), 1); }),
              "Channel group 1 left out: its records cannot be read\n");
  }
}

}  // namespace
