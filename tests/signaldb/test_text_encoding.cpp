// Texts outside ASCII from MDF files into the signal database and back out:
// names, units, comments (message and network) and state texts of version 3
// files (Latin-1 or UTF-8 bytes) and version 4 files (UTF-8) are stored as
// UTF-8, listed by GetChannels as UTF-8, and name the same channels again in
// OpenDataFile and ValidateSignals, under the "C" locale and under a UTF-8
// one alike. Also: the numbers of the conversion do not depend on the
// locale's decimal separator.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "Locales.h"
#include "ConvertTestUtil.h"
#include "ExportTestUtil.h"
#include "MdfFixture.h"
#include "SignalDbFixture.h"
#include "foundation/LibUtils.h"
#include "foundation/jsonxx.h"
#include "interface/AliasValidation.h"
#include "interface/MDF2DB.h"
#include "interface/ZELDataFileInterface.h"

using namespace tlbtest;
namespace tx = mdffix::texts;

namespace {

// The text as Python's json.dumps writes it by default: every character
// outside ASCII as a "\u" escape, above U+FFFF as a surrogate pair.
std::string JsonEscaped(const std::string& utf8) {
  std::string out;
  char escape[16];
  auto unit = [&](unsigned value) {
    std::snprintf(escape, sizeof escape, "\\u%04x", value);
    out += escape;
  };
  for (const wchar_t c : WideFromUtf8(utf8)) {
    const auto cp = static_cast<unsigned>(c);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      unit(cp);
    } else {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

jsonxx::Array ChannelsOf(const std::string& jsonPath) {
  jsonxx::Object document;
  EXPECT_TRUE(document.parse(ReadText(jsonPath))) << jsonPath;
  return document.has<jsonxx::Array>("Channels") ? document.get<jsonxx::Array>("Channels") : jsonxx::Array();
}

std::string Member(const jsonxx::Object& entry, const char* key) {
  return entry.has<jsonxx::String>(key) ? entry.get<jsonxx::String>(key) : std::string("<none>");
}

// (MDF version, locale of the whole test)
class TextEncoding : public testing::TestWithParam<std::tuple<int, const char*>> {
 protected:
  void SetUp() override {
    if (!locale_.active()) GTEST_SKIP() << "locale not available: " << std::get<1>(GetParam());
    mdf_ = mdffix::WriteMdf(mdffix::TextsFile(Version()), dir_.File(Version() == 3 ? "texts.mdf" : "texts.mf4"));
    db_ = dir_.File("texts.db");
  }
  int Version() const { return std::get<0>(GetParam()); }

  TempDir dir_;
  LocaleScope locale_{LC_ALL, std::get<1>(GetParam())};
  std::string mdf_;
  std::string db_;
};

TEST_P(TextEncoding, DatabaseHoldsEveryTextAsUtf8) {
  ASSERT_EQ(CreateDatabase(mdf_.c_str(), db_.c_str()), 1);
  EXPECT_EQ(Rows(db_, "SELECT Name, Network FROM Messages ORDER BY ID"),
            (Table{{tx::kChassis.utf8, tx::kChassisNet.utf8}, {tx::kVelocityMsg.utf8, tx::kVelocityNet.utf8}}));
  EXPECT_EQ(Rows(db_, "SELECT Name, Units, Network FROM Channels WHERE ID > 0 ORDER BY ID"),
            (Table{{tx::kSpeed.utf8, tx::kSpeedUnit.utf8, tx::kChassisNet.utf8},
                   {tx::kVelocity.utf8, "", tx::kVelocityNet.utf8}}));
  EXPECT_EQ(Rows(db_, "SELECT StateText, NumVal FROM ChannelStates ORDER BY NumVal"),
            (Table{{tx::kStateOff.utf8, 0.0}, {tx::kStateOpen.utf8, 1.0}}));
  EXPECT_EQ(Rows(db_, "SELECT Network FROM Network_Statistics ORDER BY TotalMessages"),
            (Table{{tx::kVelocityNet.utf8}, {tx::kChassisNet.utf8}}));
}

// The channel list is itself a channel script: what GetChannels reports
// opens the database built from the same file.
TEST_P(TextEncoding, ChannelListNamesOpenTheDatabase) {
  ASSERT_EQ(CreateDatabase(mdf_.c_str(), db_.c_str()), 1);
  const std::string list = dir_.File("channels.json");
  ASSERT_EQ(GetChannels(mdf_.c_str(), list.c_str()), 1);
  const jsonxx::Array channels = ChannelsOf(list);
  ASSERT_EQ(channels.size(), 2u);
  const jsonxx::Object& speed = channels.get<jsonxx::Object>(0);
  const jsonxx::Object& velocity = channels.get<jsonxx::Object>(1);
  EXPECT_EQ(Member(speed, "name"), tx::kSpeed.utf8);
  EXPECT_EQ(Member(speed, "message_name"), tx::kChassis.utf8);
  EXPECT_EQ(Member(speed, "network_name"), tx::kChassisNet.utf8);
  EXPECT_EQ(Member(velocity, "name"), tx::kVelocity.utf8);
  EXPECT_EQ(Member(velocity, "message_name"), tx::kVelocityMsg.utf8);
  EXPECT_EQ(Member(velocity, "network_name"), tx::kVelocityNet.utf8);

  const std::string stats = dir_.File("stats.json");
  ASSERT_EQ(GetChannelStatistics(mdf_.c_str(), stats.c_str()), 1);
  const jsonxx::Array statistics = ChannelsOf(stats);
  ASSERT_EQ(statistics.size(), 2u);
  EXPECT_EQ(Member(statistics.get<jsonxx::Object>(0), "unit"), tx::kSpeedUnit.utf8);

  double* values = nullptr;
  double* stamps = nullptr;
  int count = 0;
  int stampCount = 0;
  const double start = OpenDataFile(db_.c_str(), list.c_str(), &values, &count, &stamps, &stampCount);
  ASSERT_NE(values, nullptr) << "the listed names did not resolve";
  EXPECT_EQ(start, mdffix::StartOf(mdf_));
  EXPECT_EQ(std::vector<double>(values, values + count), (std::vector<double>{10, 0}));
  EXPECT_EQ(CloseDataFile(values, count), 1);
}

// Alias scripts written the way Python's json module writes them, with
// "\u" escapes, validate against the MDF file and against its database.
TEST_P(TextEncoding, EscapedScriptNamesValidateAgainstFileAndDatabase) {
  ASSERT_EQ(CreateDatabase(mdf_.c_str(), db_.c_str()), 1);
  const std::string script = JsonEscaped(
      std::string("{\"Channels\": [") +
      "{\"name_in_script\": \"a\", \"OptionalList\": [{\"channel_name\": \"" + tx::kSpeed.utf8 +
      "\", \"message_name\": \"" + tx::kChassis.utf8 + "\", \"network_name\": \"Netz_*\"}]}, " +
      "{\"name_in_script\": \"b\", \"OptionalList\": [{\"channel_name\": \"" + tx::kVelocity.utf8 +
      "\", \"network_name\": \"" + tx::kVelocityNet.utf8 + "\"}]}]}");
  ASSERT_EQ(script.find_first_of("\x80\xff"), std::string::npos);  // plain ASCII, as json.dumps gives it
  for (const std::string& data : {mdf_, db_}) {
    SCOPED_TRACE(data);
    const std::string out = dir_.File("validated.json");
    ASSERT_EQ(ValidateSignals(data.c_str(), script.c_str(), out.c_str()), 2);
    const jsonxx::Array channels = ChannelsOf(out);
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(Member(channels.get<jsonxx::Object>(0), "name"), tx::kSpeed.utf8);
    EXPECT_EQ(Member(channels.get<jsonxx::Object>(0), "network_name"), tx::kChassisNet.utf8);
    EXPECT_EQ(Member(channels.get<jsonxx::Object>(1), "message_name"), tx::kVelocityMsg.utf8);
  }
}

// The export writes the database's texts back as the same UTF-8 bytes, in
// MDF 3 and MDF 4 alike: names, units, comments (message | network) and
// state texts.
TEST_P(TextEncoding, ExportWritesTheTextsBackUnchanged) {
  ASSERT_EQ(CreateDatabase(mdf_.c_str(), db_.c_str()), 1);
  for (const char* name : {"back.mf4", "back.dat"}) {
    SCOPED_TRACE(name);
    const std::string out = dir_.File(name);
    ASSERT_EQ(ExportToMdf(db_.c_str(), out.c_str()), 1);
    const ReadMdf back = ReadExport(out);
    ASSERT_TRUE(back.ok);
    const ReadGroup* group = nullptr;
    const ReadChannel* speed = back.Find(tx::kSpeed.utf8, &group);
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->unit, tx::kSpeedUnit.utf8);
    EXPECT_EQ(speed->comment, std::string(tx::kChassis.utf8) + " | " + tx::kChassisNet.utf8);
    EXPECT_EQ(speed->values, (std::vector<double>{10, 20, 30}));
    const ReadChannel* velocity = back.Find(tx::kVelocity.utf8);
    ASSERT_NE(velocity, nullptr);
    EXPECT_EQ(velocity->comment, std::string(tx::kVelocityMsg.utf8) + " | " + tx::kVelocityNet.utf8);
    EXPECT_EQ(velocity->states, (std::map<double, std::string>{{0, tx::kStateOff.utf8}, {1, tx::kStateOpen.utf8}}));
  }
}

INSTANTIATE_TEST_SUITE_P(VersionsAndLocales, TextEncoding,
                         testing::Combine(testing::Values(3, 4), testing::Values("C", "C.UTF-8")),
                         [](const testing::TestParamInfo<TextEncoding::ParamType>& info) {
                           return "V" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param)[1] == '\0' ? "_C" : "_CUtf8");
                         });

// Under a locale whose decimal separator is a comma the conversion writes
// the same numbers, also when the master time is not finite.
TEST(ConvertUnderCommaLocale, NetworkStatisticsAreWrittenAndExact) {
  TempDir dir;
  using namespace mdffix;
  const double times[] = {0.0, 0.5, 2.25};
  const std::string finite = WriteMdf(
      File4({Group({Master("t", 0, "Msg | CAN1"), Ch("x", kU, 8, 8)}, 9, 3,
                   [&](uint64_t r, std::vector<uint8_t>& rec) { PutF64(rec, 0, times[r]); })}),
      dir.File("finite.mf4"));
  const std::string infinite = WriteMdf(
      File4({Group({Master("t", 0, "Msg | CAN1"), Ch("x", kU, 8, 8)}, 9, 2,
                   [&](uint64_t r, std::vector<uint8_t>& rec) {
                     PutF64(rec, 0, r == 0 ? 0.0 : std::numeric_limits<double>::infinity());
                   })}),
      dir.File("infinite.mf4"));
  const double s = StartOf(finite);

  TLB_REQUIRE_COMMA_LOCALE(comma);
  const std::string db = dir.File("comma.db");
  ASSERT_EQ(CreateDatabase(finite.c_str(), db.c_str()), 1);
  // The rate 3 / 2.25 s with six digits after the point.
  EXPECT_EQ(Rows(db, "SELECT * FROM Network_Statistics"),
            (Table{{"CAN1", 3, 3, 0, 0, 0, s, s + 2.25, 1.333333}}));
  EXPECT_EQ(Rows(db, "SELECT MinTime, MaxTime FROM Messages"), (Table{{s, s + 2.25}}));

  ASSERT_EQ(CreateDatabase(infinite.c_str(), db.c_str()), 1);
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Rows(db, "SELECT Network, MinTime, MaxTime, Rate FROM Network_Statistics"),
            (Table{{"CAN1", s, inf, 0.0}}));
}

}  // namespace

namespace {

// Some version 3 writers put the start time into the file comment.
TEST(ConvertUnderCommaLocale, StartTimeInTheFileCommentIsReadWithAPoint) {
  TempDir dir;
  mdffix::File file = mdffix::SimpleFile(3);
  file.date = "";  // a date would win over the comment
  file.comment = "Timestamp:12345.25\nmore";
  const std::string path = mdffix::WriteMdf(file, dir.File("stamped.mdf"));
  TLB_REQUIRE_COMMA_LOCALE(comma);
  EXPECT_EQ(mdffix::StartOf(path), 12345.25);
}

}  // namespace
