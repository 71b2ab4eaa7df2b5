// Export settings read from "./tlbexport.cfg" in the current directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/GlobalFunctions.h"

namespace {

const wchar_t kKeyPath[] = L"Software\\quessorinc\\Sorrel\\Dravik\\General";

// Runs each test inside a fresh temporary directory, since the settings file
// is looked up relative to the current directory.
class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    savedCwd_ = cwd;
    char templ[] = "/tmp/tlb_settings_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    if (!savedCwd_.empty()) {
      EXPECT_EQ(chdir(savedCwd_.c_str()), 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  static void WriteConfig(const std::string& contents) {
    std::ofstream("tlbexport.cfg", std::ios::binary) << contents;
  }
  static unsigned int Int(const wchar_t* name, unsigned int def) { return ReadRegValue(0, kKeyPath, name, def); }
  static std::wstring Text(const wchar_t* name, const wchar_t* def) {
    return ReadRegStringValue(0, kKeyPath, name, def);
  }

 private:
  std::string savedCwd_;
  std::string dir_;
};

TEST_F(SettingsTest, MissingFileGivesIntegerDefaultsAndEmptyText) {
  EXPECT_EQ(Int(L"GroupMessages", 1), 1u);
  EXPECT_EQ(Int(L"ForceRate", 77), 77u);
  EXPECT_EQ(Text(L"MDF Extension", L".mf4"), L"");
}

TEST_F(SettingsTest, IntegerValuesFollowStrtoulBaseZero) {
  struct Case {
    std::string value;
    unsigned int expected;
  };
  const Case cases[] = {
      {"1", 1},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"yes", 0},  // no digits: 0, not the default
      {"", 0},
      {"-1", 4294967295u},
      {"  42", 42},
      {"+7", 7},
      {"12abc", 12},
      {"99999999999", 1215752191u},  // cut to 32 bits
  };
  for (const Case& c : cases) {
    WriteConfig("Other=5\nWriteStateText=" + c.value + "\nLast=1\n");
    EXPECT_EQ(Int(L"WriteStateText", 123), c.expected) << "'" << c.value << "'";
  }
}

TEST_F(SettingsTest, NamesMatchExactlyAndTheFirstMatchingLineWins) {
  WriteConfig(
      "no equals sign here\n"
      "writeunits=1\n"
      "WriteUnits = 2\n"
      "GroupMessages=0\n"
      "GroupMessages=1\n"
      "=9\n");
  EXPECT_EQ(Int(L"WriteUnits", 55), 55u);  // neither 'writeunits' nor 'WriteUnits '
  EXPECT_EQ(Int(L"WriteUnits ", 55), 2u);
  EXPECT_EQ(Int(L"writeunits", 55), 1u);
  EXPECT_EQ(Int(L"GroupMessages", 7), 0u);
  EXPECT_EQ(Int(L"", 7), 9u);
  EXPECT_EQ(Int(L"no equals sign here", 7), 7u);
  EXPECT_EQ(Text(L"Missing", L"fallback"), L"fallback");
  EXPECT_EQ(Text(L"Missing", nullptr), L"");
}

TEST_F(SettingsTest, TextValuesAreTheRestOfTheLine) {
  WriteConfig(
      "MDF Extension=.mf4\n"
      "ForceRateGap=a=b\n"
      "Empty=\n"
      "Latin=caf\xe9\n" +
      std::string("Nul=ab\0cd\n", 10) +  // a value ends at a NUL byte
      "NoNewline=end");
  EXPECT_EQ(Text(L"MDF Extension", L".mdf"), L".mf4");
  EXPECT_EQ(Text(L"ForceRateGap", L""), L"a=b");
  EXPECT_EQ(Text(L"Empty", L"default"), L"");  // present but empty is not missing
  EXPECT_EQ(Text(L"Latin", L""), L"caf\u00e9");
  EXPECT_EQ(Text(L"Nul", L""), L"ab");
  EXPECT_EQ(Text(L"NoNewline", L""), L"end");
}

// A settings file saved on Windows: every line ends in "\r\n".
TEST_F(SettingsTest, WindowsLineEndsAreNotPartOfTheValue) {
  WriteConfig(
      "MDF Extension=.mf4\r\n"
      "WriteUnits=0x10\r\n"
      "Prefix=Stra\xc3\x9f" "e \xe9\x80\x9f\r\n"
      "Only\r=1\r\n"
      "Last=end\r");
  EXPECT_EQ(Text(L"MDF Extension", L".mdf"), L".mf4");
  EXPECT_EQ(Int(L"WriteUnits", 0), 16u);
  EXPECT_EQ(Text(L"Prefix", L""), L"Stra\u00dfe \u901f");  // UTF-8 text
  EXPECT_EQ(Int(L"Only\r", 0), 1u);                         // a '\r' inside a name is kept
  EXPECT_EQ(Text(L"Last", L""), L"end");
}

// Lines are read in pieces of at most 4095 bytes; each piece counts as a line.
TEST_F(SettingsTest, LongLinesAreReadInPieces) {
  std::string filler(4095, 'x');
  const std::string longValue(5000, 'v');
  WriteConfig(filler + "Split=5\n" + "Long=" + longValue + "\nAfter=3\n");
  EXPECT_EQ(Int(L"Split", 0), 5u);
  EXPECT_EQ(Text(L"Long", L""), std::wstring(4095 - 5, L'v'));
  EXPECT_EQ(Int(L"After", 0), 3u);
}

TEST_F(SettingsTest, FileIsReadAgainOnEveryCall) {
  WriteConfig("ForceRate=10\n");
  EXPECT_EQ(Int(L"ForceRate", 0), 10u);
  WriteConfig("ForceRate=20\n");
  EXPECT_EQ(Int(L"ForceRate", 0), 20u);
  ASSERT_EQ(unlink("tlbexport.cfg"), 0);
  EXPECT_EQ(Int(L"ForceRate", 30), 30u);
}

}  // namespace
