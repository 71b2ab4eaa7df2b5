// The block tree: ID, HD, DG, CG, CN, TX and MD blocks of both MDF
// generations, the channel walk and the channel accessors.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "MdfFixture.h"
#include "TimeZone.h"
#include "mdf/CCBlockOp.h"
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/DGBlockOp.h"
#include "mdf/HDBlockOp.h"
#include "mdf/IDBlockOp.h"
#include "mdf/MDFFileOp.h"
#include "mdf/TXBlockOp.h"
#include "mdf/mdblockop.h"

using mdffix::Build;
using mdffix::Image;
using mdffix::Layout;
using mdffix::Opened;

namespace {

// Names one byte-order and version variant so that a single test body can run over all of them.
struct Variant {
  const char* name;
  int version;
  bool littleEndian;
};
// Three variants: version 3 in each byte order, and version 4 in little-endian only.
const Variant kVariants[] = {{"v3le", 3, true}, {"v3be", 3, false}, {"v4", 4, true}};

// A one-channel file of the given version whose only channel is c, with one
// record of zeros.
mdffix::File OneChannel(int version, const mdffix::Channel& c, uint32_t recordSize = 8,
                        bool littleEndian = true) {
  // Passes a single record of recordSize zero bytes and a record count of 1, so every channel of
  // such a file reads a sample of all-zero bits.
  return mdffix::SingleGroupFile(version, {c}, recordSize, std::vector<uint8_t>(recordSize, 0), 1,
                                 littleEndian);
}

// Passing true restarts the walk on every call, so calling this repeatedly in one test keeps
// returning the same first channel rather than stepping on.
CCNBlockOp* FirstChannel(Opened& o) { return o.mdf.GetNextChannel(true); }

// A one-channel version 4 file whose channel links, at each of the given CN
// fields, to the block that addBlock writes into the image (0: no block).
Opened OpenLinked(std::initializer_list<uint64_t> fields,
                  const std::function<uint64_t(Image&)>& addBlock, const std::string& name) {
  // Only the name is set; every other field keeps the fixture's defaults, so the test sees one
  // plain channel.
  mdffix::Channel ch;
  ch.name = "x";
  Image image;
  // The file is built first so the layout knows where the CN block sits; the extra block from
  // addBlock is then appended after it.
  const Layout at = Build(OneChannel(4, ch), image);
  const uint64_t target = addBlock(image);
  // at.cn[0][0][0] is the CN block of data group 0, channel group 0, channel 0. Each 64-bit link
  // at that CN offset plus the field offset is overwritten with the new block's offset, or with 0
  // when addBlock adds nothing.
  for (uint64_t field : fields) image.U64(at.cn[0][0][0] + field, target);
  return Opened(image, name);
}

// A reader of CG block headers only.
struct HeaderReader : CBlockOp {
  // Takes the block id "CG" and no parent block. Only ReadBlock is exercised through this type.
  explicit HeaderReader(FILE* file) : CBlockOp("CG", file, nullptr) {}
  // Reading a block body is never needed here, so it always reports failure.
  bool ReadData(uint64_t, bool) override { return false; }
};

}  // namespace

TEST(MdfBlocks, SimpleFileRoundTripsInEveryVariant) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    // Seven records per file, so every channel and the group must report 7 samples.
    const mdffix::File f = mdffix::SimpleFile(v.version, 7, v.littleEndian);
    Opened o = mdffix::Open(f, std::string("simple_") + v.name);
    ASSERT_TRUE(o.ok);
    const std::vector<CCNBlockOp*> channels = mdffix::AllChannels(o.mdf);
    ASSERT_EQ(channels.size(), 3u);

    // The big-endian codes are the little-endian ones plus 9: time 3 becomes 12, Counter 0 becomes
    // 9, Signed 1 becomes 10.
    const bool bigEndian = !v.littleEndian;
    struct Expect {
      const char* name;
      int32_t typeCode;
      uint32_t bits, byteOffset;
      bool time, isFloat, isSigned;
    } expect[] = {
        {"time", bigEndian ? 12 : 3, 64, 0, true, true, true},
        {"Counter", bigEndian ? 9 : 0, 16, 8, false, false, false},
        {"Signed", bigEndian ? 10 : 1, 8, 10, false, false, true},
    };
    // The time channel is the time channel of every channel in the group, its own entry included.
    for (size_t i = 0; i < channels.size(); ++i) {
      SCOPED_TRACE(expect[i].name);
      const CCNBlockOp* c = channels[i];
      EXPECT_EQ(c->GetName(), expect[i].name);
      EXPECT_EQ(c->GetTypeCode(), expect[i].typeCode);
      EXPECT_EQ(c->GetBitCount(), expect[i].bits);
      EXPECT_EQ(c->GetByteOffset(), expect[i].byteOffset);
      EXPECT_EQ(c->GetStartBit(), 0u);
      EXPECT_EQ(c->IsTimeChannel(), expect[i].time);
      EXPECT_EQ(c->IsFloat(), expect[i].isFloat);
      EXPECT_EQ(c->IsSigned(), expect[i].isSigned);
      EXPECT_TRUE(c->FitsInRecord());
      EXPECT_EQ(c->GetSampleCount(), 7u);
      ASSERT_NE(c->GetChannelGroup(), nullptr);
      EXPECT_EQ(c->GetTimeChannel(), channels[0]);
    }
    EXPECT_EQ(channels[1]->GetComment(), "Msg | Net");
    // The Counter channel has no unit of its own; GetUnit falls back on the unit of its
    // conversion.
    EXPECT_EQ(channels[1]->GetUnit(), "km/h");  // from the conversion
    ASSERT_NE(channels[1]->GetConversion(), nullptr);
    // The Signed channel has no conversion, so a null conversion must be handled by callers.
    EXPECT_EQ(channels[2]->GetConversion(), nullptr);
    const CCGBlockOp* group = channels[0]->GetChannelGroup();
    EXPECT_EQ(group->GetRecordCount(), 7u);
    EXPECT_EQ(group->GetSampleCount(), 7u);
    // Eight bytes of time at offset 0, two of Counter at 8 and one of Signed at 10 give a record
    // size of 11.
    EXPECT_EQ(group->GetDataRecordSize(), 11u);
    EXPECT_TRUE(group->CanReadRecords());
  }
}

TEST(MdfBlocks, FileIdentifierMustBeMdfAndFiveBlanks) {
  const mdffix::File f = mdffix::SimpleFile(4);
  // Only "MDF" followed by five blanks is accepted. The version-bearing "MDF4    ", a NUL in the
  // last place, lowercase and a wrong letter are all rejected.
  for (const char* id : {"MDF     ", "MDF4    ", "MDF    \0", "mdf     ", "XDF     "}) {
    SCOPED_TRACE(id);
    Image image;
    Build(f, image);
    // The first eight bytes of the built image are overwritten, including the embedded NUL of the
    // third candidate.
    for (int i = 0; i < 8; ++i) image.Bytes()[i] = static_cast<uint8_t>(id[i]);
    Opened o(image, "id.mf4");
    // std::string(id, 8) keeps all eight bytes, so the NUL candidate compares unequal to the
    // accepted identifier.
    EXPECT_EQ(o.ok, std::string(id, 8) == "MDF     ");
  }
}

TEST(MdfBlocks, FailedOpenLeavesNoFileLoaded) {
  Image good;
  Build(mdffix::SimpleFile(4), good);
  Opened o(good, "good.mf4");
  ASSERT_TRUE(o.ok);
  ASSERT_NE(o.mdf.GetNextChannel(true), nullptr);

  // A second ReadFile drops the first file before it tries the new one.
  EXPECT_FALSE(o.mdf.ReadFile("/nonexistent/dir/file.mf4"));
  // After the failed open, the walk, the start time and the ID block all read as if nothing had
  // ever been loaded.
  EXPECT_EQ(o.mdf.GetNextChannel(true), nullptr);
  EXPECT_EQ(o.mdf.GetMeasurementStartTimestamp(), 0.0);
  EXPECT_EQ(o.mdf.GetIDBlock(), nullptr);

  Image tooShort;
  // The first 63 bytes of a good file are too few to open.
  tooShort.Bytes().assign(good.Bytes().begin(), good.Bytes().begin() + 63);
  mdffix::TempFile shortFile(tooShort, "short.mf4");
  EXPECT_FALSE(o.mdf.ReadFile(shortFile.c_str()));

  // And the object can load a good file again, through the wide path too.
  const std::wstring wide(o.file.path().begin(), o.file.path().end());
  // The wide path is built byte by byte from the narrow path of the first temporary file, which
  // still exists.
  EXPECT_TRUE(o.mdf.ReadFile(wide.c_str()));
  EXPECT_EQ(mdffix::AllChannels(o.mdf).size(), 3u);
}

TEST(MdfBlocks, HeaderWithoutDataGroupCannotBeOpened) {
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    Image image;
    const Layout at = Build(mdffix::SimpleFile(version), image);
    if (version == 3) {
      // Version 3 links are 32 bits and version 4 links 64 bits, so the zeroed HD link uses the
      // matching width.
      image.U32(at.hd + mdffix::v3::kHdFirstDG, 0);
    } else {
      image.U64(at.hd + mdffix::v4::kHdFirstDG, 0);
    }
    Opened o(image, "nodg");
    EXPECT_FALSE(o.ok);
  }
}

TEST(MdfBlocks, Version3StartTimeFromDateAndTimeInLocalTime) {
  mdffix::File f = mdffix::SimpleFile(3);
  // The date text is day:month:year, so "05:01:2016" is the fifth of January, as the tzfix::Tm
  // arguments show.
  f.date = "05:01:2016";
  f.time = "12:00:00";
  f.comment = "first line\nTimestamp:123.5\n";  // the date and time win over it
  Opened o = mdffix::Open(f, "date.mdf");
  ASSERT_TRUE(o.ok);
  std::tm tm = tzfix::Tm(2016, 1, 5, 12);
  // The start is local-time mktime seconds minus 1167609600, which is the 2007 epoch in Unix
  // seconds, so timestamps count from 2007.
  EXPECT_EQ(o.mdf.GetMeasurementStartTimestamp(), static_cast<double>(std::mktime(&tm)) - 1167609600.0);
}

TEST(MdfBlocks, Version3StartTimeFromCommentTimestampLine) {
  struct Case {
    const char* comment;
    const char* date;
    double expect;
  } cases[] = {
      {"first line\nTimestamp:123.5\nmore", "", 123.5},
      {"\nTimestamp:123.5\n", "", -1.0},           // the empty first line ends the scan
      {"Timestamp:77\r\n", "", 77.0},              // atof stops at the CR
      {"Timestamp:", "", 0.0},                     // nothing after the key: atof of ""
      {"Timestamp:9\n\nTimestamp:8", "", 9.0},       // the first one counts
      {"Timestamp", "", -1.0},                     // too short
      {"no key here", "", -1.0},
      {"Timestamp:5", "05:01:201", 5.0},           // a date of 9 characters is not used
  };
  // An answer of -1 means no usable Timestamp line was found. The last case shows that a comment
  // still counts when the date text is not nine-plus characters long.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    mdffix::File f = mdffix::SimpleFile(3);
    f.date = c.date;
    f.comment = c.comment;
    Opened o = mdffix::Open(f, "ts.mdf");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.mdf.GetMeasurementStartTimestamp(), c.expect);
  }
}

// A version 3.2 header holds its start as a stamp in local time beside the
// UTC offset of that local time: the start is the same instant in every time
// zone that reads it, with its fraction of a second. Without a stamp (0, a
// header too short to hold one, an offset no zone has) the date and time
// texts give it in the reading machine's time zone, as before.
TEST(MdfBlocks, Version3StartTimeFromTheStampIsTheSameInEveryTimeZone) {
  // Unix seconds at 2007-01-01 UTC; every start timestamp is measured from this point.
  constexpr double kEpoch2007 = 1167609600.0;
  constexpr uint64_t kLocalNs = 1449686454250000000ULL;  // 2015-12-09 18:40:54.25 local time
  constexpr double kLocal = 1449686454.25;
  // A sentinel, never a real expectation: such cases compare against the texts converted in the
  // zone under test.
  constexpr double kFromTexts = -1.0;  // marker: the texts 09:12:2015 18:40:54 in the reading zone
  struct Case {
    const char* name;
    uint64_t stampNs;
    int16_t offsetHours;
    bool littleEndian;
    uint16_t hdLength;
    const char* comment;
    double expectUnix;
  } cases[] = {
      {"UTC+2", kLocalNs, 2, true, 208, "", kLocal - 7200},
      {"UTC+2, big-endian", kLocalNs, 2, false, 208, "", kLocal - 7200},
      {"UTC-5", kLocalNs, -5, true, 208, "", kLocal + 18000},
      {"UTC", kLocalNs, 0, true, 208, "", kLocal},
      {"the stamp wins over a Timestamp line", kLocalNs, 1, true, 208, "Timestamp:5\n", kLocal - 3600},
      {"no stamp", 0, 2, true, 208, "", kFromTexts},
      {"an offset no zone has", kLocalNs, 25, true, 208, "", kFromTexts},
      {"a 3.0 header ends before the stamp", kLocalNs, 2, true, 164, "", kFromTexts},
  };
  // Each zone in tzfix::kTimeZones is set for the scope of one iteration, so mktime in the next
  // line reads the texts in that zone.
  for (const char* zone : tzfix::kTimeZones) {
    tzfix::ScopedTimeZone tz(zone);
    std::tm texts = tzfix::Tm(2015, 12, 9, 18, 40, 54);
    const double fromTexts = static_cast<double>(std::mktime(&texts)) - kEpoch2007;
    // A stamp case expects the local stamp minus its offset. For UTC+2 that is 1449686454.25 −
    // 7200, the same in every zone.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + ": " + c.name);
      mdffix::File f = mdffix::SimpleFile(3, 5, c.littleEndian);
      f.date = "09:12:2015";
      f.time = "18:40:54";
      f.startTimeNs = c.stampNs;
      f.utcOffsetHours = c.offsetHours;
      f.comment = c.comment;
      Image image(c.littleEndian);
      const Layout at = Build(f, image);
      // Overwriting the HD length after Build lets one case shrink the header to 164 bytes. The
      // stamp and offset then lie past its end and are ignored.
      image.U16(at.hd + mdffix::v3::kLength, c.hdLength);
      Opened o(image, "stamp.mdf");
      ASSERT_TRUE(o.ok);
      const double expect = c.expectUnix == kFromTexts ? fromTexts : c.expectUnix - kEpoch2007;
      // EXPECT_NEAR is used so the quarter second carried by the stamp can be compared despite
      // floating-point rounding.
      EXPECT_NEAR(o.mdf.GetMeasurementStartTimestamp(), expect, 1e-6);
    }
  }
}

TEST(MdfBlocks, Version4StartTimeCountsFrom2007) {
  struct Case {
    // Start time in nanoseconds since the Unix epoch.
    uint64_t ns;
    double expect;
  } cases[] = {
      {1167609600ull * 1000000000ull, 0.0},
      {1167609600ull * 1000000000ull + 1500000000ull, 1.5},
      {0, -1167609600.0},
  };
  // 1167609600e9 ns maps to 0.0, 1.5e9 ns later to 1.5, and 0 ns to −1167609600, so the value is
  // nanoseconds/1e9 minus the 2007 epoch.
  for (const Case& c : cases) {
    mdffix::File f = mdffix::SimpleFile(4);
    f.startTimeNs = c.ns;
    Opened o = mdffix::Open(f, "start.mf4");
    ASSERT_TRUE(o.ok);
    EXPECT_DOUBLE_EQ(o.mdf.GetMeasurementStartTimestamp(), c.expect);
  }
}

TEST(MdfBlocks, NoFileLoadedAnswersDefaults) {
  // A default-constructed object answers a zero start time and a null channel for either walk
  // call.
  CMDFFileOp mdf;
  EXPECT_EQ(mdf.GetMeasurementStartTimestamp(), 0.0);
  EXPECT_EQ(mdf.GetNextChannel(true), nullptr);
  EXPECT_EQ(mdf.GetNextChannel(false), nullptr);
}

TEST(MdfBlocks, TypeCodesFromVersion3DataTypes) {
  struct Case {
    uint16_t dataType;
    uint32_t bits;
    int32_t littleEndianCode, bigEndianCode;
    bool number;
  } cases[] = {
      {0, 16, 0, 9, true},   {1, 16, 1, 10, true},  {2, 32, 2, 11, true}, {3, 64, 3, 12, true},
      {7, 8, 7, 7, false},   {8, 64, 8, 8, false},  {4, 32, 4, 4, false}, {13, 16, 0, 0, true},
      {14, 16, 1, 1, true},  {15, 32, 2, 2, true},  {16, 64, 3, 3, true}, {0, 72, 0, 9, false},
  };
  // Types 0–3 keep their number in little-endian files and gain 9 in big-endian ones. Types 13–16
  // map to 0–3 whatever the file order. Types 4, 7 and 8 keep their number and hold no number.
  // Type 0 with 72 bits keeps its code but no longer holds a number.
  for (const Case& c : cases) {
    for (bool littleEndian : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "type " << c.dataType << (littleEndian ? " le" : " be"));
      mdffix::Channel ch;
      ch.name = "x";
      ch.dataType = c.dataType;
      ch.bitCount = c.bits;
      Opened o = mdffix::Open(OneChannel(3, ch, 8, littleEndian), "type.mdf");
      ASSERT_TRUE(o.ok);
      EXPECT_EQ(FirstChannel(o)->GetTypeCode(), littleEndian ? c.littleEndianCode : c.bigEndianCode);
      EXPECT_EQ(FirstChannel(o)->HoldsNumber(), c.number);
    }
  }
}

TEST(MdfBlocks, TypeCodesFromVersion4DataTypes) {
  struct Case {
    uint16_t dataType;
    uint32_t bits;
    int32_t code;
    bool isFloat, isSigned, number;
  } cases[] = {
      {0, 16, 0, false, false, true},   {1, 16, 9, false, false, true},   {2, 16, 1, false, true, true},
      {3, 16, 10, false, true, true},   {4, 16, 2, true, true, true},     {4, 32, 2, true, true, true},
      {4, 64, 3, true, true, true},     {5, 32, 11, true, true, true},    {5, 64, 12, true, true, true},
      {0, 64, 0, false, false, true},   {0, 65, 0, false, false, false},  {2, 128, 1, false, true, false},
      // Strings, byte arrays, MIME, CANopen date and time hold no number.
      {6, 64, 13, false, true, false},  {7, 64, 13, false, true, false},  {10, 8, 13, false, true, false},
      {13, 56, 13, false, true, false}, {14, 48, 13, false, true, false},
  };
  // Float type 4 gives code 2 up to 32 bits and 3 at 64 bits, and type 5 gives 11 or 12. Any
  // integer wider than 64 bits holds no number but keeps its code.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.dataType << " bits " << c.bits);
    mdffix::Channel ch;
    ch.name = "x";
    ch.dataType = c.dataType;
    ch.bitCount = c.bits;
    Opened o = mdffix::Open(OneChannel(4, ch), "type.mf4");
    ASSERT_TRUE(o.ok);
    const CCNBlockOp* got = FirstChannel(o);
    EXPECT_EQ(got->GetTypeCode(), c.code);
    EXPECT_EQ(got->IsFloat(), c.isFloat);
    EXPECT_EQ(got->IsSigned(), c.isSigned);
    EXPECT_EQ(got->HoldsNumber(), c.number);
  }
}

TEST(MdfBlocks, Version3NamesAndComments) {
  mdffix::Channel ch;
  // The name is longer than the 32-character short-name field, so a long-name text block is
  // written.
  ch.name = "A_rather_long_name_that_does_not_fit_in_32_characters";
  ch.longName = true;
  ch.comment = "a comment";
  Image image;
  Layout at = Build(OneChannel(3, ch), image);
  {
    Opened o(image, "long.mdf");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(FirstChannel(o)->GetName(), ch.name);
    EXPECT_EQ(FirstChannel(o)->GetComment(), "a comment");
  }
  // A long-name link to a block that is no text gives an empty name, not the
  // short name; a comment link of 0 gives the description.
  const uint64_t cn = at.cn[0][0][0];
  // The long-name link is pointed at the DG block, which is not text; the name must come back
  // empty.
  image.U32(cn + mdffix::v3::kCnLongName, static_cast<uint32_t>(at.dg[0]));
  image.U32(cn + mdffix::v3::kCnComment, 0);
  // Writes the 128-byte description field, which is used when the comment link is 0.
  image.Chars(cn + mdffix::v3::kCnDescription, "the description", 128);
  {
    Opened o(image, "badlong.mdf");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(FirstChannel(o)->GetName(), "");
    EXPECT_EQ(FirstChannel(o)->GetComment(), "the description");
  }
  // Without a long-name link: the short name, cut at 32 characters.
  image.U32(cn + mdffix::v3::kCnLongName, 0);
  {
    Opened o(image, "short.mdf");
    ASSERT_TRUE(o.ok);
    // The short-name field holds only the first 32 characters.
    EXPECT_EQ(FirstChannel(o)->GetName(), ch.name.substr(0, 32));
  }
}

TEST(MdfBlocks, Version4NamesLoseTrailingWhitespace) {
  struct Case {
    const char* name;
    const char* expect;
  } cases[] = {
      {"speed \r\n", "speed"}, {"   ", "   "}, {"a b\t", "a b"}, {"", ""}, {" x ", " x"},
  };
  // Only trailing blanks, tabs, CR and LF are removed, and never from an all-blank name. " x "
  // loses its tail but keeps its leading space, while "   " stays whole.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mdffix::Channel ch;
    ch.name = c.name;
    Opened o = mdffix::Open(OneChannel(4, ch), "name.mf4");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(FirstChannel(o)->GetName(), c.expect);
  }
  // Without a name link the name is empty.
  Opened o = OpenLinked({mdffix::v4::kCnName}, [](Image&) { return uint64_t{0}; }, "noname.mf4");
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(FirstChannel(o)->GetName(), "");
}

TEST(MdfBlocks, Version4UnitAndCommentFromTxOrMdBlocks) {
  struct Case {
    const char* id;
    const char* text;
    const char* expect;
  } cases[] = {
      {"TX", "km/h", "km/h"},
      {"MD", "<CNunit><TX>km/h</TX></CNunit>", "km/h"},
      {"MD", "<CNunit>km/h</TX>", "<CNunit>km/h"},     // no "<TX>": what precedes "</TX>"
      {"MD", "<CNunit>no element</CNunit>", "<CNunit>no element</CNunit>"},  // kept whole
      {"MD", "<CNunit><TX></TX></CNunit>", ""},        // empty element: unreadable
      {"TX", "", ""},                                  // a NUL only: empty text
  };
  // One block serves as both unit and comment. An MD text yields what lies between <TX> and </TX>,
  // or everything before </TX> when <TX> is absent, or the whole text when </TX> is absent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Opened o = OpenLinked({mdffix::v4::kCnUnit, mdffix::v4::kCnComment},
                          [&](Image& image) { return image.Text(c.text, 4, c.id); }, "unit.mf4");
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(FirstChannel(o)->GetUnit(), c.expect);
    EXPECT_EQ(FirstChannel(o)->GetComment(), c.expect);
  }
}

TEST(MdfBlocks, TextBlockWithoutTextBytesIsUnreadable) {
  // A TX block of length 24: the header alone.
  Opened o = OpenLinked({mdffix::v4::kCnComment},
                        [](Image& image) { return image.BlockV4("TX", 0, 0); }, "emptytx.mf4");
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(FirstChannel(o)->GetComment(), "");
}

TEST(MdfBlocks, UnitFallsBackOnTheConversionUnit) {
  struct Case {
    const char* ownUnit;
    bool conversion;
    const char* conversionUnit;
    bool answer;
    const char* unit;
  } cases[] = {
      {"V", true, "km/h", true, "V"},
      {"", true, "km/h", true, "km/h"},
      {"", true, "", true, ""},      // with a conversion the (empty) unit is copied
      {"", false, "", false, "untouched"},
  };
  // An own unit wins over the conversion's unit. With a conversion, even an empty unit counts as
  // an answer. With neither, GetChannelInfo returns false and leaves unit as it was, while name
  // and comment are still filled.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ownUnit << "/" << c.conversionUnit);
    mdffix::Channel ch;
    ch.name = "x";
    ch.unit = c.ownUnit;
    ch.comment = "comment";
    if (c.conversion) ch.conversion = mdffix::Cc4Linear(0, 1, c.conversionUnit);
    Opened o = mdffix::Open(OneChannel(4, ch), "unit.mf4");
    ASSERT_TRUE(o.ok);
    std::string name, unit = "untouched", comment;
    EXPECT_EQ(FirstChannel(o)->GetChannelInfo(name, unit, comment), c.answer);
    EXPECT_EQ(unit, c.unit);
    EXPECT_EQ(name, "x");
    EXPECT_EQ(comment, "comment");
    // GetUnit reports "" in the case where GetChannelInfo has no answer.
    EXPECT_EQ(FirstChannel(o)->GetUnit(), c.answer ? c.unit : "");
  }
}

TEST(MdfBlocks, UnreadableConversionFailsTheWholeFile) {
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    Image image;
    const Layout at = Build(mdffix::SimpleFile(version), image);
    // The counter's conversion link now points at the data group block.
    const uint64_t cn = at.cn[0][0][1];
    // Pointing the conversion link at the DG block makes the CC read fail, and this fails the
    // whole open in both versions.
    if (version == 3) {
      image.U32(cn + mdffix::v3::kCnConversion, static_cast<uint32_t>(at.dg[0]));
    } else {
      image.U64(cn + mdffix::v4::kCnConversion, at.dg[0]);
    }
    Opened o(image, "badcc");
    EXPECT_FALSE(o.ok);
  }
}

TEST(MdfBlocks, ChannelWalkCoversGroupsInChainOrder) {
  mdffix::File f;
  f.version = 4;
  auto group = [](std::vector<std::string> names) {
    mdffix::ChannelGroup cg;
    cg.recordSize = 1;
    for (auto& n : names) {
      mdffix::Channel c;
      c.name = n;
      cg.channels.push_back(c);
    }
    return cg;
  };
  mdffix::DataGroup a, nodata, b, empty;
  a.groups = {group({"a1", "a2"})};
  nodata.groups = {group({"hidden"})};
  // With noData set, the channel "hidden" never appears in the walk.
  nodata.noData = true;                      // contributes nothing
  // The empty middle channel group contributes no channels, and the walk still reaches the group
  // after it.
  b.groups = {group({"b1"}), group({}), group({"b2", "b3"})};  // unsorted: listed all the same
  empty.groups = {};                         // a data group without channel groups
  f.dataGroups = {a, nodata, b, empty};
  Opened o = mdffix::Open(f, "walk.mf4");
  ASSERT_TRUE(o.ok);

  // Passing false before any walk has begun gives null instead of the first channel.
  EXPECT_EQ(o.mdf.GetNextChannel(false), nullptr);  // no walk begun yet
  std::vector<std::string> names;
  for (CCNBlockOp* c : mdffix::AllChannels(o.mdf)) names.push_back(c->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "b1", "b2", "b3"}));
  // At the end of the walk, false keeps returning null until a call with true begins again.
  EXPECT_EQ(o.mdf.GetNextChannel(false), nullptr);  // stays null at the end
  EXPECT_EQ(o.mdf.GetNextChannel(true)->GetName(), "a1");  // and restarts

  const CDGBlockOp* dg = o.mdf.GetIDBlock()->GetHeader()->GetFirstDG();
  ASSERT_NE(dg, nullptr);
  EXPECT_TRUE(dg->IsDataReadable());
  // Two hops from the first group lead to b, past nodata: a is first, nodata second and b third.
  const CDGBlockOp* third = dg->GetNexDG()->GetNexDG();
  EXPECT_FALSE(third->IsDataReadable());  // three channel groups in one data group
  // A null current group gives null, not the first group; passing a group gives the same group as
  // that group's own GetNextCG.
  EXPECT_EQ(third->GetNextCG(nullptr), nullptr);
  EXPECT_EQ(third->GetNextCG(third->GetFirstCG()), third->GetFirstCG()->GetNextCG());
}

TEST(MdfBlocks, TwoFilesWalkIndependently) {
  Image one, two;
  Build(mdffix::SimpleFile(3), one);
  Build(mdffix::SimpleFile(4), two);
  Opened a(one, "a.mdf");
  Opened b(two, "b.mf4");
  ASSERT_TRUE(a.ok && b.ok);
  // Each CMDFFileOp keeps its own walk position, so interleaved calls on two objects do not
  // disturb each other.
  EXPECT_EQ(a.mdf.GetNextChannel(true)->GetName(), "time");
  EXPECT_EQ(b.mdf.GetNextChannel(true)->GetName(), "time");
  EXPECT_EQ(a.mdf.GetNextChannel(false)->GetName(), "Counter");
  EXPECT_EQ(b.mdf.GetNextChannel(false)->GetName(), "Counter");
}

TEST(MdfBlocks, BigEndianVersion3ReadsFieldsSwapped) {
  // The same description in both byte orders must read back the same tree;
  // a reader that forgot to swap one field would get another count or link.
  mdffix::File f = mdffix::SimpleFile(3, 300, false);
  // The record id and the 300 records are read back through swapped fields, so both must survive
  // the byte swap.
  f.dataGroups[0].groups[0].recordId = 0x0102;
  Opened o = mdffix::Open(f, "be.mdf");
  ASSERT_TRUE(o.ok);
  const CCGBlockOp* group = FirstChannel(o)->GetChannelGroup();
  EXPECT_EQ(group->GetRecordCount(), 300u);
  EXPECT_EQ(group->GetRecordId(), 0x0102u);
  EXPECT_EQ(group->GetDataRecordSize(), 11u);
  // The ID block records the file's byte order, which drives the swaps.
  EXPECT_TRUE(o.mdf.GetIDBlock()->IsLittleEndian() == false);
}

TEST(MdfBlocks, TextAndMdReadersOnTheirOwn) {
  Image image;
  image.Reserve(64);
  const uint64_t tx = image.Text("plain text", 4);
  const uint64_t md = image.Text("<x><TX>inner</TX></x>", 4, "MD");
  const uint64_t mdNoTx = image.Text("<x>none</x>", 4, "MD");
  const uint64_t tx3 = image.Text("version 3", 3);
  mdffix::TempFile file(image, "texts.bin");
  FILE* f = fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  {
    std::string text;
    // One reader is reused across blocks; GetText reflects only the last successful read.
    CTXBlockOp reader(f, nullptr);
    ASSERT_TRUE(reader.ReadData(tx, true));
    EXPECT_EQ(reader.GetText(), "plain text");
    ASSERT_TRUE(reader.ReadData(md, true));
    // A TX reader given an MD block returns the inner text of its TX element.
    EXPECT_EQ(reader.GetText(), "inner");
    ASSERT_TRUE(reader.ReadData(tx3, true));
    EXPECT_EQ(reader.GetText(), "version 3");
    // An offset past the end of the file fails the read.
    EXPECT_FALSE(reader.ReadData(image.Size() + 100, true));

    CMDBlockOp mdReader(f, nullptr);
    // The MD reader keeps the whole XML text and refuses a TX block.
    ASSERT_TRUE(mdReader.ReadData(md, true));
    EXPECT_EQ(mdReader.GetText(), "<x><TX>inner</TX></x>");
    EXPECT_FALSE(mdReader.ReadData(tx, true));
    // This reader extracts the TX element like the TX reader does, and gives "" when the MD text
    // has none.
    CCNMDBlockOp cnMd(f, nullptr);
    ASSERT_TRUE(cnMd.ReadData(md, true));
    EXPECT_EQ(cnMd.GetText(), "inner");
    ASSERT_TRUE(cnMd.ReadData(mdNoTx, true));
    EXPECT_EQ(cnMd.GetText(), "");
  }
  fclose(f);
}

TEST(MdfBlocks, ReadBlockRecognisesHeadersOfBothGenerations) {
  Image image;
  image.Reserve(64);
  const uint64_t v3 = image.BlockV3("CG", 30);
  const uint64_t v4 = image.BlockV4("CG", 6, 32);
  const uint64_t zero = image.BlockV3("CG", 30);
  image.U16(zero + mdffix::v3::kLength, 0);
  // Built with no links and no data, this block later gets a length of 1000, which runs past the
  // end of the file.
  const uint64_t tooLong = image.BlockV4("CG", 0, 0);
  image.U64(tooLong + mdffix::v4::kLength, 1000);
  // Room for one link, but the count is raised to 2: 24 + 2×8 bytes no longer fit in the block's
  // 32.
  const uint64_t tooManyLinks = image.BlockV4("CG", 1, 0);
  image.U64(tooManyLinks + mdffix::v4::kLinkCount, 2);
  mdffix::TempFile file(image, "heads.bin");
  FILE* f = fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  {
    HeaderReader reader(f);
    BLOCKHEAD head;
    // ReadBlock returns the block length on success and 0 on any failure; it also fills head.
    EXPECT_EQ(reader.ReadBlock(&head, v3, true), 30u);
    EXPECT_EQ(head.length, 30u);
    EXPECT_FALSE(reader.IsVersion4());
    // 24 header bytes, six 8-byte links and 32 data bytes give 104. The version flag, link count
    // and offset reflect this last read.
    EXPECT_EQ(reader.ReadBlock(&head, v4, true), 104u);
    EXPECT_TRUE(reader.IsVersion4());
    EXPECT_EQ(reader.GetLinkCount(), 6u);
    EXPECT_EQ(reader.GetBlockOffset(), v4);
    EXPECT_EQ(reader.ReadBlock(&head, zero, true), 0u);
    EXPECT_EQ(reader.ReadBlock(&head, tooLong, true), 0u);
    EXPECT_EQ(reader.ReadBlock(&head, tooManyLinks, true), 0u);
    // An offset past the end of the file gives 0 rather than a partial header.
    EXPECT_EQ(reader.ReadBlock(&head, image.Size() + 8, true), 0u);
    // Read with the wrong byte order the length is 0x1E00, past the end of the file.
    EXPECT_EQ(reader.ReadBlock(&head, v3, false), 0u);
  }
  fclose(f);

  // The length of a big-endian version 3 header comes back in host order.
  Image be(false);
  be.Reserve(64);
  const uint64_t at = be.BlockV3("CG", 30);
  mdffix::TempFile beFile(be, "be.bin");
  f = fopen(beFile.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  {
    HeaderReader reader(f);
    BLOCKHEAD head;
    EXPECT_EQ(reader.ReadBlock(&head, at, false), 30u);
    EXPECT_EQ(head.length, 30u);
  }
  fclose(f);
  // The swap helpers reverse all four or all eight bytes of their argument.
  EXPECT_EQ(CBlockOp::ReverseEndian32(0x01020304u), 0x04030201u);
  EXPECT_EQ(CBlockOp::ReverseEndian64(0x0102030405060708ull), 0x0807060504030201ull);
}
