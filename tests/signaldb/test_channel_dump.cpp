// Channel list and channel statistics through GetChannels and
// GetChannelStatistics: documents compared byte for byte with their expected
// texts, and the failure answers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cfloat>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "ConvertTestUtil.h"
#include "MdfFixture.h"
#include "OutputFailure.h"
#include "foundation/jsonxx.h"
#include "SignalDbFixture.h"
#include "interface/MDF2DB.h"
#include "signaldb/MdfTlbDb.h"

using namespace mdffix;
using namespace tlbtest;

namespace {

// 1. time (f64); Speed (u16, linear 0.5x+1, "km/h", comment "Engine | CAN1 | X");
//    Dash (u8, unit "-"); Neg (i8, linear -2x, no unit); 3 records.
// 2. only its master; 2 records.
// 3. chain starting with a data channel: Flag (u8), then the master t3; 2 records.
// 4. master and Empty (u16); no records.
mdffix::File DumpFile() {
  using mdffix::PutBits;
  using mdffix::PutF64;
  // Master values of group 1; record r carries times[r], so the group spans 0 to 0.5 seconds.
  const double times[] = {0.0, 0.25, 0.5};
  // Raw Speed values; through 1 + 0.5x they become 6, 16 and 11. Their mean is 11, and the
  // population deviation is sqrt(50/3), about 4.0825. These are the figures kStatistics expects,
  // with the minimum at time 0 and the maximum at 0.25.
  const uint64_t speed[] = {10, 30, 20};
  // Raw Neg values; the slope of -2 turns them into 2, -6 and -4, whose mean is -8/3.
  const int64_t neg[] = {-1, 3, 2};
  std::vector<mdffix::DataGroup> groups;
  // Group 1 uses a 12-byte record: the f64 master at byte 0, Speed as u16 at byte 8, Dash at byte
  // 10 and Neg at byte 11. Its comment "Engine | CAN1 | X" becomes the message and network names.
  groups.push_back(Group({Master("time"),
                          WithConversion(Ch("Speed", kU, 16, 8, "Engine | CAN1 | X", "km/h"), mdffix::Cc4Linear(1, 0.5)),
                          Ch("Dash", kU, 8, 10, "", "-"),
                          WithConversion(Ch("Neg", kI, 8, 11), mdffix::Cc4Linear(0, -2))},
                         12, 3, [&](uint64_t r, std::vector<uint8_t>& rec) {
                           PutF64(rec, 0, times[r]);
                           PutBits(rec, 8, 0, 16, speed[r]);
                           // Dash is 5 in every record, so its minimum, maximum and mean are 5 and
                           // its deviation is 0. Its times at min and max are both 0, the first
                           // record holding the value.
                           rec[10] = 5;
                           // Masking keeps the low byte of the two's-complement value, so -1 is
                           // stored as 0xFF and read back as an i8.
                           PutBits(rec, 11, 0, 8, static_cast<uint64_t>(neg[r]) & 0xFF);
                         }));
  // Group 2 holds nothing but its master. kChannelList shows it adds no entry, and kStatistics
  // shows it takes no GroupNNNN number.
  groups.push_back(Group({Master("t2")}, 8, 2, [](uint64_t r, std::vector<uint8_t>& rec) {
    PutF64(rec, 0, static_cast<double>(r));
  }));
  // The chain starts with the data channel, yet the master t3 keeps byte offset 0 and Flag sits at
  // byte 8. This checks that the master is found by its role, not by its place in the chain.
  groups.push_back(Group({Ch("Flag", kU, 8, 8), Master("t3")}, 9, 2, [](uint64_t r, std::vector<uint8_t>& rec) {
    PutF64(rec, 0, 1.0 + static_cast<double>(r));
    // Flag reads 1 at time 1 and 0 at time 2: mean 0.5, deviation 0.5, maximum at time 1 and
    // minimum at time 2.
    rec[8] = static_cast<uint8_t>(1 - r);
  }));
  // With zero records the fill is never called. kStatistics expects the start values of ±DBL_MAX,
  // "avg" 0 and no "first_value" key.
  groups.push_back(Group({Master("t4"), Ch("Empty", kU, 16, 8)}, 10, 0, [](uint64_t, std::vector<uint8_t>&) {}));
  // File4 fixes the start time, so the reader reports kFixtureStart for this file.
  return File4(std::move(groups));
}

// Only data channels are listed. A comment with " | " becomes message_name and network_name, and
// other channels carry only their name. Units do not appear, and the spaces before line breaks are
// part of the expected bytes.
const char kChannelList[] =
    "{\n"
    "\t\"Channels\": [\n"
    "\t\t{\n"
    "\t\t\t\"message_name\": \"Engine\",\n"
    "\t\t\t\"name\": \"Speed\",\n"
    "\t\t\t\"network_name\": \"CAN1 | X\" \n"
    "\t\t},\n"
    "\t\t{\n"
    "\t\t\t\"name\": \"Dash\" \n"
    "\t\t},\n"
    "\t\t{\n"
    "\t\t\t\"name\": \"Neg\" \n"
    "\t\t},\n"
    "\t\t{\n"
    "\t\t\t\"name\": \"Flag\" \n"
    "\t\t},\n"
    "\t\t{\n"
    "\t\t\t\"name\": \"Empty\" \n"
    "\t\t} \n"
    "\t] \n"
    "} \n";

// Neg: raw -1, 3, 2 with slope -2, so "min" (the scaled smallest raw value)
// lies above "max", and the deviation is negative: -2 * sqrt(26/9).
// Flag: the time values of group 3 are 1 and 2. Group 2 holds only a master,
// so group 3 is named Group0002. Empty has no records: start values, no
// first value.
const char kStatistics[] =
    "{\n"
    "\t\"Channels\": [\n"
    "\t\t{\n"
    "\t\t\t\"avg\": 11,\n"
    "\t\t\t\"first_value\": 6,\n"
    "\t\t\t\"max\": 16,\n"
    "\t\t\t\"max_time\": 0.5,\n"
    "\t\t\t\"message_name\": \"Engine\",\n"
    "\t\t\t\"min\": 6,\n"
    "\t\t\t\"min_time\": 0,\n"
    "\t\t\t\"name\": \"Speed\",\n"
    "\t\t\t\"network_name\": \"CAN1 | X\",\n"
    "\t\t\t\"num_records\": 3,\n"
    "\t\t\t\"offset\": 1,\n"
    "\t\t\t\"slope\": 0.5,\n"
    "\t\t\t\"std_dev\": 4.082482904638630394,\n"
    "\t\t\t\"time_at_max\": 0.25,\n"
    "\t\t\t\"time_at_min\": 0,\n"
    "\t\t\t\"unit\": \"km\\/h\" \n"
    "\t\t},\n"
    "\t\t{\n"
    "\t\t\t\"avg\": 5,\n"
    "\t\t\t\"first_value\": 5,\n"
    "\t\t\t\"max\": 5,\n"
    "\t\t\t\"max_time\": 0.5,\n"
    "\t\t\t\"message_name\": \"Group0001\",\n"
    "\t\t\t\"min\": 5,\n"
    "\t\t\t\"min_time\": 0,\n"
    "\t\t\t\"name\": \"Dash\",\n"
    "\t\t\t\"num_records\": 3,\n"
    "\t\t\t\"std_dev\": 0,\n"
    "\t\t\t\"time_at_max\": 0,\n"
    "\t\t\t\"time_at_min\": 0 \n"
    "\t\t},\n"
    "\t\t{\n"
    "\t\t\t\"avg\": -2.666666666666666519,\n"
    "\t\t\t\"first_value\": 2,\n"
    "\t\t\t\"max\": -6,\n"
    "\t\t\t\"max_time\": 0.5,\n"
    "\t\t\t\"message_name\": \"Group0001\",\n"
    "\t\t\t\"min\": 2,\n"
    "\t\t\t\"min_time\": 0,\n"
    "\t\t\t\"name\": \"Neg\",\n"
    "\t\t\t\"num_records\": 3,\n"
    "\t\t\t\"slope\": -2,\n"
    "\t\t\t\"std_dev\": -3.399346342395189957,\n"
    "\t\t\t\"time_at_max\": 0.25,\n"
    "\t\t\t\"time_at_min\": 0 \n"
    "\t\t},\n"
    "\t\t{\n"
    "\t\t\t\"avg\": 0.5,\n"
    "\t\t\t\"first_value\": 1,\n"
    "\t\t\t\"max\": 1,\n"
    "\t\t\t\"max_time\": 2,\n"
    "\t\t\t\"message_name\": \"Group0002\",\n"
    "\t\t\t\"min\": 0,\n"
    "\t\t\t\"min_time\": 1,\n"
    "\t\t\t\"name\": \"Flag\",\n"
    "\t\t\t\"num_records\": 2,\n"
    "\t\t\t\"std_dev\": 0.5,\n"
    "\t\t\t\"time_at_max\": 1,\n"
    "\t\t\t\"time_at_min\": 2 \n"
    "\t\t},\n"
    "\t\t{\n"
    "\t\t\t\"avg\": 0,\n"
    "\t\t\t\"max\": -1.797693134862315708e+308,\n"
    "\t\t\t\"max_time\": -1.797693134862315708e+308,\n"
    "\t\t\t\"message_name\": \"Group0003\",\n"
    "\t\t\t\"min\": 1.797693134862315708e+308,\n"
    "\t\t\t\"min_time\": 1.797693134862315708e+308,\n"
    "\t\t\t\"name\": \"Empty\",\n"
    "\t\t\t\"num_records\": 0,\n"
    "\t\t\t\"std_dev\": 0,\n"
    "\t\t\t\"time_at_max\": -1.797693134862315708e+308,\n"
    "\t\t\t\"time_at_min\": 1.797693134862315708e+308 \n"
    "\t\t} \n"
    "\t] \n"
    "} \n";

// Each test gets a fresh temporary folder for its MDF and JSON files.
class Dump : public ::testing::Test {
 protected:
  TempDir dir;
};

// Success must print nothing, so both calls run inside Printed and the captured text is compared
// with an empty string.
TEST_F(Dump, ChannelListAndStatisticsByteForByte) {
  const std::string mdf = WriteMdf(DumpFile(), dir.File("dump.mf4"));
  const std::string list = dir.File("list.json");
  const std::string stats = dir.File("stats.json");
  EXPECT_EQ(Printed([&] {
              EXPECT_EQ(GetChannels(mdf.c_str(), list.c_str()), 1);
              EXPECT_EQ(GetChannelStatistics(mdf.c_str(), stats.c_str()), 1);
            }),
            "");
  EXPECT_EQ(ReadText(list), kChannelList);
  EXPECT_EQ(ReadText(stats), kStatistics);
}

// An existing output is replaced, not appended to.
TEST_F(Dump, OutputIsTruncated) {
  const std::string mdf = WriteMdf(DumpFile(), dir.File("dump.mf4"));
  const std::string list = dir.File("list.json");
  {
    // 5000 bytes is longer than the channel list, so output that only overwrote the start of the
    // file would leave trailing x's.
    std::FILE* out = std::fopen(list.c_str(), "w");
    std::fputs(std::string(5000, 'x').c_str(), out);
    std::fclose(out);
  }
  ASSERT_EQ(GetChannels(mdf.c_str(), list.c_str()), 1);
  EXPECT_EQ(ReadText(list), kChannelList);
}

// One file has only a master; the other has a group with no channels at all.
TEST_F(Dump, FilesWithoutDataChannelsGiveAnEmptyArray) {
  const std::string onlyMasters =
      WriteMdf(File4({Group({Master("t")}, 8, 1, [](uint64_t, std::vector<uint8_t>&) {})}), dir.File("masters.mf4"));
  const std::string noChannels =
      WriteMdf(File4({Group({}, 8, 1, [](uint64_t, std::vector<uint8_t>&) {})}), dir.File("none.mf4"));
  const std::string out = dir.File("out.json");
  // Each pass reuses out, so every call must replace the previous document completely.
  for (const std::string& mdf : {onlyMasters, noChannels}) {
    SCOPED_TRACE(mdf);
    ASSERT_EQ(GetChannels(mdf.c_str(), out.c_str()), 1);
    EXPECT_EQ(ReadText(out), "{\n\t\"Channels\": [\n\t] \n} \n");
    ASSERT_EQ(GetChannelStatistics(mdf.c_str(), out.c_str()), 1);
    EXPECT_EQ(ReadText(out), "{\n\t\"Channels\": [\n\t] \n} \n");
  }
}

// Groups without master or whose records cannot be read are left out of the
// statistics (but listed); a truncated group describes the records read.
TEST_F(Dump, GroupsLeftOutOrCutShort) {
  // Record r gets time r, and byte 8 gets 10 * (r + 1): 10, 20, 30 and 40.
  auto fill = [](uint64_t r, std::vector<uint8_t>& rec) {
    mdffix::PutF64(rec, 0, static_cast<double>(r));
    rec[8] = static_cast<uint8_t>(10 * (r + 1));
  };
  // The group declares four 9-byte records, but its data is cut to two. Only records 0 and 1 (Cut
  // = 10 and 20) can be read: mean 15, population deviation 5.
  mdffix::DataGroup cut = Group({Master("t"), Ch("Cut", kU, 8, 8)}, 9, 4, fill);
  cut.data.resize(2 * 9);
  // Lonely's group has no master, so it is left out of the statistics. The printed lines still
  // count it as group 1, but Cut is named Group0001.
  const std::string mdf = WriteMdf(File4({Group({Ch("Lonely", kU, 8, 8)}, 9, 2, fill), cut}), dir.File("odd.mf4"));
  const std::string out = dir.File("out.json");

  EXPECT_EQ(Printed([&] { EXPECT_EQ(GetChannelStatistics(mdf.c_str(), out.c_str()), 1); }),
            "Channel group 1 left out: it has no master channel\n"
            "Channel group 2: only 2 of 4 records could be read\n");
  EXPECT_EQ(ReadText(out),
            "{\n"
            "\t\"Channels\": [\n"
            "\t\t{\n"
            "\t\t\t\"avg\": 15,\n"
            "\t\t\t\"first_value\": 10,\n"
            "\t\t\t\"max\": 20,\n"
            "\t\t\t\"max_time\": 1,\n"
            "\t\t\t\"message_name\": \"Group0001\",\n"
            "\t\t\t\"min\": 10,\n"
            "\t\t\t\"min_time\": 0,\n"
            "\t\t\t\"name\": \"Cut\",\n"
            "\t\t\t\"num_records\": 2,\n"
            "\t\t\t\"std_dev\": 5,\n"
            "\t\t\t\"time_at_max\": 1,\n"
            "\t\t\t\"time_at_min\": 0 \n"
            "\t\t} \n"
            "\t] \n"
            "} \n");

  // The channel list, unlike the statistics, names every data channel, including those of groups
  // without a master.
  ASSERT_EQ(GetChannels(mdf.c_str(), out.c_str()), 1);
  EXPECT_EQ(ReadText(out),
            "{\n\t\"Channels\": [\n\t\t{\n\t\t\t\"name\": \"Lonely\" \n\t\t},\n\t\t{\n\t\t\t\"name\": \"Cut\" \n\t\t} "
            "\n\t] \n} \n");
}

// A scaled start value that overflows is written as the largest double, not
// as "inf", which no JSON reader takes.
TEST_F(Dump, OverflowingStartValuesStayFinite) {
  // Big (slope 4) has no records, so its statistics stay at their start values, and scaling
  // ±DBL_MAX by 4 leaves the double range.
  const std::string mdf =
      WriteMdf(File4({Group({Master("t"), WithConversion(Ch("Big", kU, 8, 8), mdffix::Cc4Linear(0, 4))}, 9, 0,
                            [](uint64_t, std::vector<uint8_t>&) {})}),
               dir.File("overflow.mf4"));
  const std::string out = dir.File("out.json");
  ASSERT_EQ(GetChannelStatistics(mdf.c_str(), out.c_str()), 1);
  const std::string text = ReadText(out);
  // No "inf" may appear anywhere in the text, and each bound must be printed as the largest double
  // of its sign.
  EXPECT_EQ(text.find("inf"), std::string::npos) << text;
  EXPECT_NE(text.find("\"max\": -1.797693134862315708e+308"), std::string::npos) << text;
  EXPECT_NE(text.find("\"min\": 1.797693134862315708e+308"), std::string::npos) << text;
}

// Both functions share one signature, so each failure case runs against both through function
// pointers.
TEST_F(Dump, Failures) {
  const std::string mdf = WriteMdf(DumpFile(), dir.File("dump.mf4"));
  // The parent folder does not exist, so the output cannot be opened.
  const std::string missingDir = dir.File("missing/out.json");
  for (auto* fn : {&GetChannels, &GetChannelStatistics}) {
    EXPECT_EQ(Printed([&] { EXPECT_EQ(fn(mdf.c_str(), missingDir.c_str()), 0); }),
              "Could not open Json file!\n" + missingDir + "\n");
    EXPECT_EQ(Printed([&] { EXPECT_EQ(fn(dir.File("none.mf4").c_str(), dir.File("out.json").c_str()), 0); }),
              "Could not open MDF file!\n" + dir.File("none.mf4") + "\n");
    // When the MDF cannot be opened, no output file may be created.
    EXPECT_FALSE(Exists(dir.File("out.json")));
    // A write that fails is no success.
    if (Exists("/dev/full")) {
      // On systems that have it, /dev/full accepts the open but fails every write. This exercises
      // the write-failure answer.
      EXPECT_EQ(Printed([&] { EXPECT_EQ(fn(mdf.c_str(), "/dev/full"), 0); }),
                "Could not write Json file!\n/dev/full\n");
    }
  }
}

// GetChannels(in, in) and its siblings must never replace the measurement.
TEST_F(Dump, OutputNamingTheMdfFileIsRefused) {
  const std::string mdf = WriteMdf(DumpFile(), dir.File("dump.mf4"));
  const std::string original = FileBytes(mdf);
  // The hard link names the same file under another name and extension, so comparing path text
  // alone cannot catch it.
  ASSERT_EQ(link(mdf.c_str(), dir.File("hard.json").c_str()), 0);
  for (auto* fn : {&GetChannels, &GetChannelStatistics}) {
    // The same file is tried three ways: the identical path, a path through "/./" and the hard
    // link.
    for (const std::string& out : {mdf, dir.path() + "/./dump.mf4", dir.File("hard.json")}) {
      SCOPED_TRACE(out);
      EXPECT_EQ(Printed([&] { EXPECT_EQ(fn(mdf.c_str(), out.c_str()), 0); }),
                "Output file is the MDF file!\n" + out + "\n");
      EXPECT_EQ(FileBytes(mdf), original);
    }
  }
  // Only the MDF and its link may remain; a refused call leaves no output or scratch file behind.
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"dump.mf4", "hard.json"}));
}

// Writes past the limit fail as on a full disk: 0 with the lines, the old
// document untouched, no temporary file left.
TEST_F(Dump, OutputThatFailsMidwayKeepsTheOldDocument) {
  std::vector<Channel> channels = {Master("t")};
  // One hundred u8 channels at bytes 8 to 107 make a 108-byte record. Their document is far larger
  // than the 1024-byte limit below.
  for (uint32_t i = 0; i < 100; ++i) channels.push_back(Ch("Channel" + std::to_string(i), kU, 8, 8 + i));
  const std::string mdf = WriteMdf(File4({Group(channels, 108, 2, [](uint64_t, std::vector<uint8_t>&) {})}),
                                   dir.File("wide.mf4"));
  const std::string out = dir.File("out.json");
  std::ofstream(out, std::ios::binary) << "previous";
  for (auto* fn : {&GetChannels, &GetChannelStatistics}) {
    // The call runs under a 1024-byte file-size limit, so writing stops partway. outcome reports
    // whether the run exited, its answer and what it printed.
    const ChildOutcome outcome = RunWithFileSizeLimit(1024, [&] { return fn(mdf.c_str(), out.c_str()); });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.printed, "Could not write Json file!\n" + out + "\n");
    // The half-written document must not replace the old content, and the folder check shows no
    // temporary file is left.
    EXPECT_EQ(FileBytes(out), "previous");
    EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"out.json", "wide.mf4"}));
    // Without the limit the document replaces the old one.
    ASSERT_EQ(fn(mdf.c_str(), out.c_str()), 1);
    jsonxx::Object document;
    EXPECT_TRUE(document.parse(FileBytes(out)));
    ASSERT_TRUE(document.has<jsonxx::Array>("Channels"));
    EXPECT_EQ(document.get<jsonxx::Array>("Channels").size(), 100u);
    // The old content is restored so the next function in the loop starts from the same state.
    std::ofstream(out, std::ios::binary) << "previous";
  }
}

// NaN and infinities in float channels: the document still parses. A value
// that is not a number is null; an infinity is the largest double of its
// sign, like an overflowing start value.
TEST_F(Dump, StatisticsOfNaNAndInfinitiesParse) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each row gives one channel's three samples; the fourth element of each row is not used.
  const double values[][4] = {
      {1.0, nan, 3.0},   // NaN
      {1.0, inf, 2.0},   // PosInf
      {-inf, 0.0, 1.0},  // NegInf
      {nan, nan, nan},   // AllNaN
  };
  const char* names[] = {"NaN", "PosInf", "NegInf", "AllNaN"};
  std::vector<Channel> channels = {Master("t")};
  // The first three channels are f64 at bytes 8, 16 and 24. AllNaN is an f32 at byte 32, written
  // with PutF32 below.
  for (uint32_t i = 0; i < 4; ++i) channels.push_back(Ch(names[i], kF, i == 3 ? 32 : 64, 8 + 8 * i));
  const std::string mdf = WriteMdf(File4({Group(channels, 40, 3, [&](uint64_t r, std::vector<uint8_t>& rec) {
                                     PutF64(rec, 0, static_cast<double>(r));
                                     for (uint32_t i = 0; i < 3; ++i) PutF64(rec, 8 + 8 * i, values[i][r]);
                                     PutF32(rec, 32, static_cast<float>(values[3][r]));
                                   })}),
                                   dir.File("special.mf4"));
  const std::string out = dir.File("stats.json");
  ASSERT_EQ(GetChannelStatistics(mdf.c_str(), out.c_str()), 1);
  jsonxx::Object document;
  ASSERT_TRUE(document.parse(FileBytes(out))) << FileBytes(out);
  const jsonxx::Array& entries = document.get<jsonxx::Array>("Channels");
  ASSERT_EQ(entries.size(), 4u);

  // No expected value equals this number, so it can safely mark the entries that must be JSON
  // null.
  constexpr double kNull = 12345.678;  // stands for null in the table
  const struct {
    const char* key;
    double expected[4];  // NaN, PosInf, NegInf, AllNaN
  } table[] = {
      {"min", {1.0, 1.0, -DBL_MAX, kNull}},
      {"max", {3.0, DBL_MAX, 1.0, kNull}},
      {"avg", {kNull, DBL_MAX, -DBL_MAX, kNull}},
      {"std_dev", {kNull, kNull, kNull, kNull}},
      {"first_value", {1.0, 1.0, -DBL_MAX, kNull}},
      {"min_time", {0.0, 0.0, 0.0, 0.0}},
  };
  for (size_t c = 0; c < 4; ++c) {
    const jsonxx::Object& entry = entries.get<jsonxx::Object>(static_cast<unsigned>(c));
    EXPECT_EQ(entry.get<jsonxx::String>("name"), names[c]);
    for (const auto& row : table) {
      SCOPED_TRACE(std::string(names[c]) + " " + row.key);
      const double want = row.expected[c];
      if (want == kNull) {
        EXPECT_TRUE(entry.has<jsonxx::Null>(row.key));
      } else {
        ASSERT_TRUE(entry.has<jsonxx::Number>(row.key));
        // Exact equality with ±DBL_MAX requires the printed text to parse back to the largest
        // double itself.
        EXPECT_EQ(static_cast<double>(entry.get<jsonxx::Number>(row.key)), want);
      }
    }
  }
}

// The expected cases show a split at the first " | " with spaces on both sides. "M |W" lacks the
// second space, so, like text without a separator, it leaves both parts empty.
TEST(ParseComment, SplitsAtTheFirstSeparator) {
  struct Case {
    const char* comment;
    const char* message;
    const char* network;
  } cases[] = {
      {"M | W", "M", "W"},       {"M | W | X", "M", "W | X"}, {"M | ", "M", ""},
      {" | W", "", "W"},         {"no separator", "", ""},    {"M |W", "", ""},
  };
  for (const Case& c : cases) {
    // network starts as "old" so every case, including those that answer empty, shows it is
    // overwritten.
    std::string comment = c.comment, network = "old";
    ParseComment(comment, network);
    EXPECT_EQ(comment, c.message) << c.comment;
    EXPECT_EQ(network, c.network) << c.comment;
  }
}

}  // namespace
