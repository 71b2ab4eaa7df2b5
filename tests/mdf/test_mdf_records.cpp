// Record reading across data blocks and record IDs, and the extraction of a
// channel's raw and physical value from a record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MdfFixture.h"
#include "mdf/CCBlockOp.h"
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/DGBlockOp.h"
#include "mdf/HDBlockOp.h"
#include "mdf/IDBlockOp.h"

using mdffix::Build;
using mdffix::Image;
using mdffix::Layout;
using mdffix::Opened;

namespace {

// Follows dataGroup links along the chain of data groups from the header and returns only that
// group's first channel group. An index past the last group, or a group with no channel group,
// gives null. For dataGroup 1 the loop follows one GetNexDG link.
CCGBlockOp* GroupOf(CMDFFileOp& mdf, size_t dataGroup) {
  CDGBlockOp* dg = mdf.GetIDBlock()->GetHeader()->GetFirstDG();
  for (size_t i = 0; i < dataGroup && dg != nullptr; ++i) dg = dg->GetNexDG();
  return dg != nullptr ? dg->GetFirstCG() : nullptr;
}

// Checks each record against the pattern the tests below expect of SimpleFile: time 0.01*i, a
// counter read as 0.5*i+1, and -(i % 100). For record 3 that is 0.03, 2.5 and -3. A missing or
// extra record fails on the size before any value is compared.
void ExpectSimpleValues(const std::vector<std::vector<double>>& values, uint64_t count) {
  ASSERT_EQ(values.size(), count);
  for (uint64_t i = 0; i < count; ++i) {
    SCOPED_TRACE(::testing::Message() << "record " << i);
    ASSERT_EQ(values[i].size(), 3u);
    EXPECT_DOUBLE_EQ(values[i][0], 0.01 * static_cast<double>(i));
    // The mask keeps the counter's low 16 bits, so from record 65536 on the expected value starts
    // again at 1.0.
    EXPECT_DOUBLE_EQ(values[i][1], 0.5 * static_cast<double>(i & 0xFFFF) + 1.0);
    EXPECT_DOUBLE_EQ(values[i][2], -static_cast<double>(i % 100));
  }
}

// A group of recordSize-byte records with one record-sized unsigned channel
// over data bytes 0, 1, 2, ... laid out as the DT sizes say.
mdffix::File BytePattern(uint32_t recordSize, uint8_t recordIdSize, std::vector<size_t> dtSizes) {
  // The group's data is as long as the DT sizes together, and each byte holds its own position
  // modulo 256, so a record's expected bytes follow from its index alone.
  size_t total = 0;
  for (size_t s : dtSizes) total += s;
  std::vector<uint8_t> data;
  for (size_t i = 0; i < total; ++i) data.push_back(static_cast<uint8_t>(i));
  mdffix::Channel c;
  c.name = "bytes";
  // The one channel spans every bit of the record, so it always fits the record size given.
  c.bitCount = 8 * recordSize;
  // The record count truncates. For blocks {10, 10} with 4-byte records and 1-byte IDs, 20 bytes
  // at a stride of 5 make 4 records; leftover bytes belong to no record.
  mdffix::File f = mdffix::SingleGroupFile(4, {c}, recordSize, data,
                                           static_cast<int64_t>(total / (recordSize + recordIdSize)));
  // Setting these after SingleGroupFile makes the reader treat the first bytes of each stride of
  // the pattern as the record ID; no separate ID bytes are written.
  f.dataGroups[0].recordIdSize = recordIdSize;
  f.dataGroups[0].dtSizes = dtSizes;
  return f;
}

// A channel laid out as a test case says.
mdffix::Channel Field(const char* name, uint16_t dataType, uint32_t bitCount,
                      uint32_t startBit = 0, uint32_t byteOffset = 0,
                      mdffix::CcWriter conversion = nullptr) {
  // Arguments left out place the channel at bit 0 of byte 0 with no conversion, which is how each
  // literal-bytes case starts at the beginning of its own buffer.
  mdffix::Channel c;
  c.name = name;
  c.dataType = dataType;
  c.bitCount = bitCount;
  c.startBit = startBit;
  c.byteOffset = byteOffset;
  c.conversion = std::move(conversion);
  return c;
}

}  // namespace

TEST(MdfRecords, ValuesRoundTripInEveryLayout) {
  // 250 records of 11 bytes. Every non-empty dtSizes below adds up to those 2750 bytes, e.g.
  // 37+1000+1+5+1707 or 110 blocks of 25, so each layout holds the same records split differently.
  const uint64_t count = 250;  // 2750 data bytes
  struct Case {
    const char* name;
    int version;
    bool littleEndian;
    // An empty list keeps the data in one block, as the "v4 one DT" case names it. perList is the
    // number of blocks each DL list links.
    std::vector<size_t> dtSizes;
    size_t perList;
    bool equalLength;
  } cases[] = {
      {"v3 little-endian", 3, true, {}, 0, false},
      {"v3 big-endian", 3, false, {}, 0, false},
      {"v4 one DT", 4, true, {}, 0, false},
      {"v4 DL of whole records", 4, true, {1100, 1100, 550}, 10, false},
      {"v4 DL records split, one list per block", 4, true, {37, 1000, 1, 5, 1707}, 1, false},
      {"v4 DL with empty blocks", 4, true, {0, 2000, 0, 750}, 3, false},
      {"v4 DL equal length", 4, true, std::vector<size_t>(110, 25), 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the same 250 records, so ExpectSimpleValues can check them the same way
    // whatever the byte order or block split.
    mdffix::File f = mdffix::SimpleFile(c.version, count, c.littleEndian);
    f.dataGroups[0].dtSizes = c.dtSizes;
    f.dataGroups[0].blocksPerList = c.perList;
    f.dataGroups[0].equalLengthFlag = c.equalLength;
    Opened o = mdffix::Open(f, "values");
    ASSERT_TRUE(o.ok);
    CCGBlockOp* group = GroupOf(o.mdf, 0);
    ASSERT_NE(group, nullptr);
    bool ok = false;
    const auto values = mdffix::ReadAllValues(group, ok);
    EXPECT_TRUE(ok);
    ExpectSimpleValues(values, count);
  }
}

TEST(MdfRecords, RecordsMeetingDataBlockBoundaries) {
  // Each record holds its own data bytes (ID bytes dropped) in file order.
  struct Case {
    const char* name;
    uint32_t recordSize;
    uint8_t idSize;
    std::vector<size_t> blocks;
  } cases[] = {
      {"record 2 split 2+2", 4, 0, {10, 10}},
      {"stride 5: record 2 begins the second block", 4, 1, {10, 10}},
      {"stride 5: record 2's ID is the first block's last byte", 4, 1, {11, 11}},
      {"8-byte IDs, records across three blocks", 3, 8, {7, 13, 2, 22}},
      {"record larger than a block", 9, 1, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
  };
  // At stride 5 with blocks {11, 11}, record 2's ID is byte 10, the first block's last, and its
  // data bytes 11-14 lie wholly in the second block. With 8-byte IDs at stride 11 and blocks {7,
  // 13, 2, 22}, record 1's data bytes 19-21 cross from the second block into the third.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mdffix::File f = BytePattern(c.recordSize, c.idSize, c.blocks);
    Opened o = mdffix::Open(f, "bounds.mf4");
    ASSERT_TRUE(o.ok);
    CCGBlockOp* group = GroupOf(o.mdf, 0);
    const uint64_t stride = c.recordSize + c.idSize;
    // At least three records are needed because the out-of-order pass below reads record 2.
    ASSERT_GE(group->GetRecordCount(), 3u);
    // Collects the data bytes of record index: its stride less the leading ID bytes. With stride 5
    // and a 1-byte ID, record 2 gives bytes 11-14.
    auto expected = [&](uint64_t index) {
      std::vector<char> bytes;
      for (uint64_t b = index * stride + c.idSize; b < (index + 1) * stride; ++b) {
        bytes.push_back(static_cast<char>(b));
      }
      return bytes;
    };
    std::vector<char> record(c.recordSize);
    for (uint64_t i = 0; i < group->GetRecordCount(); ++i) {
      ASSERT_TRUE(group->ReadRecord(record.data(), i)) << "record " << i;
      EXPECT_EQ(record, expected(i)) << "record " << i;
    }
    // Any order reads the same records.
    for (uint64_t i : {2u, 0u, 1u, 2u}) {
      ASSERT_TRUE(group->ReadRecord(record.data(), i));
      EXPECT_EQ(record, expected(i)) << "record " << i << " out of order";
    }
  }
}

TEST(MdfRecords, Version3RecordIdsBeforeAndAfter) {
  for (uint8_t ids : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(ids));
    mdffix::File f = mdffix::SimpleFile(3, 40);
    mdffix::DataGroup& dg = f.dataGroups[0];
    dg.recordIdSize = ids;
    // With one record ID each record is prefixed by a 0xEE byte. With two, another 0xEE also
    // follows it, so the stride grows from 11 to 12 or 13 while the values read must stay the
    // same.
    std::vector<uint8_t> data;
    for (size_t i = 0; i < 40; ++i) {
      data.push_back(0xEE);
      // Copies record i's own 11 data bytes from the data SimpleFile wrote.
      data.insert(data.end(), dg.data.begin() + 11 * i, dg.data.begin() + 11 * (i + 1));
      if (ids == 2) data.push_back(0xEE);
    }
    dg.data = data;
    Opened o = mdffix::Open(f, "ids.mdf");
    ASSERT_TRUE(o.ok);
    bool ok = false;
    const auto values = mdffix::ReadAllValues(GroupOf(o.mdf, 0), ok);
    EXPECT_TRUE(ok);
    ExpectSimpleValues(values, 40);
  }
}

TEST(MdfRecords, InterleavedGroupsReadTheirOwnRecords) {
  // Group f has 30 records in one block. Group g has 20 records split over DT blocks of 100 and
  // 120 bytes (20 * 11). The reads alternate between them, so each group's reading must keep to
  // its own data.
  mdffix::File f = mdffix::SimpleFile(4, 30);
  mdffix::File g = mdffix::SimpleFile(4, 20);
  g.dataGroups[0].dtSizes = {100, 120};
  f.dataGroups.push_back(g.dataGroups[0]);
  Opened o = mdffix::Open(f, "two.mf4");
  ASSERT_TRUE(o.ok);
  CCGBlockOp* a = GroupOf(o.mdf, 0);
  CCGBlockOp* b = GroupOf(o.mdf, 1);
  ASSERT_NE(b, nullptr);
  // The second channel, at byte 8 after the 8-byte time, is the counter. GetInteger gives its raw
  // i, before the 0.5x+1 its physical values show in ExpectSimpleValues.
  const CCNBlockOp* counterA = a->GetFirstCN()->GetNextCN();
  const CCNBlockOp* counterB = b->GetFirstCN()->GetNextCN();
  std::vector<char> ra(11), rb(11);
  for (uint64_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(a->ReadRecord(ra.data(), i));
    ASSERT_TRUE(b->ReadRecord(rb.data(), i));
    EXPECT_EQ(counterA->GetInteger(ra.data() + 8), static_cast<int64_t>(i));
    EXPECT_EQ(counterB->GetInteger(rb.data() + 8), static_cast<int64_t>(i));
  }
}

TEST(MdfRecords, RecordsPastTheCountOrTheDataAreNotRead) {
  // A DT block holding 6 bytes more than its records: the extra bytes are no
  // record, nor are the bytes of the data group that follows in the file.
  mdffix::File f = mdffix::SimpleFile(4, 10);
  // Six 0x55 bytes after the 10 records of 11 bytes, and a copy of the whole group after them, are
  // bytes a reader must not take for record 10 or beyond.
  f.dataGroups[0].data.resize(f.dataGroups[0].data.size() + 6, 0x55);
  f.dataGroups.push_back(f.dataGroups[0]);
  Image image;
  // Build writes the file into image and returns where its blocks landed, so the steps below can
  // patch fields and cut the file in place.
  Layout at = Build(f, image);
  // Opens the image: in its first group (records of 11 bytes) record reads
  // must read and none of refused may.
  auto expectRecords = [&](const char* name, uint64_t reads, std::initializer_list<uint64_t> refused) {
    SCOPED_TRACE(name);
    Opened o(image, name);
    ASSERT_TRUE(o.ok);
    CCGBlockOp* group = GroupOf(o.mdf, 0);
    std::vector<char> record(11);
    EXPECT_TRUE(group->ReadRecord(record.data(), reads));
    for (uint64_t index : refused) EXPECT_FALSE(group->ReadRecord(record.data(), index)) << index;
  };
  // Record 9 is the last of 10. Index 10 and the largest index both lie past the cycle count.
  expectRecords("extra.mf4", 9, {10, ~uint64_t{0}});
  // A cycle count beyond the data: the records that are there read, the rest do not.
  image.U64(at.cg[0][0] + mdffix::v4::kCgCycleCount, 1000);
  // Unlinking the second data group leaves only the first to be read from the cut file.
  image.U64(at.dg[0] + mdffix::v4::kDgNext, 0);
  // The cut lies 5 bytes into record 7, past the 24-byte block header and seven whole records of
  // 11 bytes, so record 6 is the last that reads.
  image.Bytes().resize(at.data[0] + 24 + 11 * 7 + 5);  // the file ends inside record 7
  expectRecords("short.mf4", 6, {7, 999});
  // A huge count with a large stride must not wrap the record position.
  image.U64(at.cg[0][0] + mdffix::v4::kCgCycleCount, ~uint64_t{0});
  expectRecords("huge.mf4", 0, {(~uint64_t{0}) / 11 + 2});
}

TEST(MdfRecords, UnreadableDataOpensButRecordsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Image&, const Layout&)> patch;
    std::vector<size_t> dtSizes;
    int version;
    size_t groups;
    bool compressed;  // the reason the records cannot be read
  } cases[] = {
      {"DZ block at the data link",
       [](Image& im, const Layout& at) { im.Chars(at.data[0], "##DZ", 4); }, {}, 4, 1, true},
      {"HL list at the data link",
       [](Image& im, const Layout& at) { im.Chars(at.data[0], "##HL", 4); }, {}, 4, 1, true},
      {"DL listing a DZ block",
       [](Image& im, const Layout& at) { im.Chars(at.dt[0][1], "##DZ", 4); }, {20, 35}, 4, 1, true},
      {"DL listing some other block",
       [](Image& im, const Layout& at) { im.Chars(at.dt[0][1], "##SD", 4); }, {20, 35}, 4, 1, false},
      {"unknown block at the data link",
       [](Image& im, const Layout& at) { im.Chars(at.data[0], "##XX", 4); }, {}, 4, 1, false},
      {"DL whose count exceeds its links",
       [](Image& im, const Layout& at) { im.U32(at.dl[0][0] + mdffix::v4::DlCount(2), 2); },
       {20, 35}, 4, 1, false},
      {"second DL broken",
       [](Image& im, const Layout& at) { im.Chars(at.dl[0][1], "##XX", 4); }, {20, 35}, 4, 1, false},
      {"two channel groups in one data group", nullptr, {}, 4, 2, false},
      {"version 3 with three record IDs",
       [](Image& im, const Layout& at) { im.U16(at.dg[0] + mdffix::v3::kDgRecordIds, 3); }, {}, 3,
       1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mdffix::File f = mdffix::SimpleFile(c.version, 5);
    // Only the {20, 35} cases split the 55 bytes of the 5 records into DT blocks. With one block
    // per list each DT gets its own DL, so there is a second DL to break.
    f.dataGroups[0].dtSizes = c.dtSizes;
    f.dataGroups[0].blocksPerList = 1;
    // Copying the channel group puts two channel groups in one data group. The file still opens
    // and lists 6 channels, but the records are refused.
    if (c.groups == 2) f.dataGroups[0].groups.push_back(f.dataGroups[0].groups[0]);
    Image image;
    const Layout at = Build(f, image);
    // Each patch overwrites a block's 4-character ID or a count field in the built image and
    // leaves the rest as Build wrote it.
    if (c.patch) c.patch(image, at);
    Opened o(image, "unreadable");
    ASSERT_TRUE(o.ok);
    // The channels are still listed, 3 per channel group, even though no record of the group can
    // be read.
    EXPECT_EQ(mdffix::AllChannels(o.mdf).size(), 3 * c.groups);
    CCGBlockOp* group = GroupOf(o.mdf, 0);
    EXPECT_FALSE(group->CanReadRecords());
    // Only the DZ and HL cases report compressed data; the other cases are refused for their
    // structure.
    EXPECT_EQ(group->IsDataCompressed(), c.compressed);
    std::vector<char> record(11);
    EXPECT_FALSE(group->ReadRecord(record.data(), 0));
  }
}

// Raw values of literal record bytes, one channel per case. Each case's bytes
// sit in a heap buffer of exactly the bytes the field covers, so a read of
// one byte too many is caught under AddressSanitizer.
TEST(MdfRecords, IntegerExtractionFromLiteralBytes) {
  struct Case {
    const char* name;
    uint16_t dataType;  // version 4 data type
    uint32_t startBit, bitCount;
    std::vector<uint8_t> bytes;
    int64_t expect;
  } cases[] = {
      {"aligned 16 signed LE", 2, 0, 16, {0xFF, 0xFE}, -257},
      {"aligned 16 unsigned LE", 0, 0, 16, {0xFF, 0xFE}, 65279},
      {"aligned 16 signed BE", 3, 0, 16, {0xFF, 0xFE}, -2},
      {"aligned 16 unsigned BE", 1, 0, 16, {0xFF, 0xFE}, 65534},
      {"aligned 8 signed", 2, 8, 8, {0x80}, -128},
      {"aligned 8 unsigned", 0, 16, 8, {0x80}, 128},
      {"aligned 32 unsigned BE", 1, 0, 32, {0x01, 0x02, 0x03, 0x04}, 0x01020304},
      {"aligned 32 signed LE", 2, 0, 32, {0xFE, 0xFF, 0xFF, 0xFF}, -2},
      {"aligned 64 signed", 2, 0, 64, std::vector<uint8_t>(8, 0xFF), -1},
      {"aligned 64 unsigned BE", 1, 0, 64, {0, 0, 0, 0, 0, 0, 1, 2}, 0x0102},
      {"12 bits at bit 4, LE", 0, 4, 12, {0xAB, 0xCD}, 0xCDA},
      {"12 bits at bit 4, BE", 1, 4, 12, {0xAB, 0xCD}, 0xABC},
      {"12 bits at bit 4, signed LE: sign-extended", 2, 4, 12, {0xAB, 0xCD}, 0xCDA - 4096},
      {"12 bits at bit 4, signed BE: sign-extended", 3, 4, 12, {0xAB, 0xCD}, 0xABC - 4096},
      {"10 bits signed, positive", 2, 0, 10, {0xFF, 0x01}, 511},
      {"1 bit signed at bit 7", 2, 7, 1, {0x80}, -1},
      {"1 bit unsigned at bit 7", 0, 7, 1, {0x80}, 1},
      {"4 bits at bit 4 from one byte", 0, 4, 4, {0x5A}, 5},
      {"20 bits at bit 4 from three bytes", 0, 4, 20, {0x12, 0x34, 0x56}, 0x56341},
      {"16 bits at bit 12: three bytes", 0, 12, 16, {0x10, 0x32, 0x04}, 0x4321},
      {"29 bits at bit 3: four bytes", 0, 3, 29, {0xF8, 0xFF, 0xFF, 0xFF}, 0x1FFFFFFF},
      {"32 bits at bit 1: five bytes whole", 0, 1, 32, {0x02, 0x00, 0x00, 0x00, 0x01},
       (int64_t{1} << 31) | 1},
      {"40 bits at bit 3: six bytes", 0, 3, 40, {0x08, 0, 0, 0, 0, 0x04}, (int64_t{1} << 39) | 1},
      {"40 bits at bit 3, signed: sign-extended", 2, 3, 40, {0x08, 0, 0, 0, 0, 0x04},
       -(int64_t{1} << 39) + 1},
      {"48 bits BE unaligned", 1, 4, 48, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD},
       0x0123456789ABCDll >> 4 & 0xFFFFFFFFFFFFll},
      {"64 bits at bit 4: nine bytes", 0, 4, 64,
       {0x10, 0, 0, 0, 0, 0, 0, 0, 0x0F}, static_cast<int64_t>(0xF000000000000001ull)},
      {"24 bits aligned is a bit field", 2, 0, 24, {0x00, 0x00, 0x80}, -(int64_t{1} << 23)},
      {"bit count above 64 reads 64 bits", 0, 0, 2048, {1, 0, 0, 0, 0, 0, 0, 0}, 1},
  };
  std::vector<mdffix::Channel> fields;
  // Each case becomes one channel at byte 0 with its own start bit, so channel i of the file is
  // case i.
  for (const Case& c : cases) fields.push_back(Field(c.name, c.dataType, c.bitCount, c.startBit));
  // A record of 256 bytes holds every case; each case's bytes are a buffer of their own.
  const mdffix::File f = mdffix::SingleGroupFile(4, fields, 256);
  Opened o = mdffix::Open(f, "extract.mf4");
  ASSERT_TRUE(o.ok);
  const std::vector<CCNBlockOp*> channels = mdffix::AllChannels(o.mdf);
  ASSERT_EQ(channels.size(), std::size(cases));
  for (size_t i = 0; i < channels.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(channels[i]->FitsInRecord());
    // Bytes AB CD as a little-endian word are 0xCDAB. Dropping the 4 low bits leaves the 12 bits
    // 0xCDA, whose top bit is set, so the signed type gives 0xCDA - 4096. Read big-endian, the
    // word is 0xABCD and gives 0xABC.
    std::unique_ptr<char[]> exact(new char[c.bytes.size()]);
    std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    EXPECT_EQ(channels[i]->GetInteger(exact.get()), c.expect);
    // GetInteger gives the bits; the value of an unsigned type is their unsigned number.
    const bool isUnsigned = c.dataType <= 1;
    // For the 64-bit case at bit 4, expect is a negative int64, so the unsigned channel's value
    // must be that bit pattern read as an unsigned number.
    EXPECT_EQ(channels[i]->getValue(exact.get()),
              isUnsigned ? static_cast<double>(static_cast<uint64_t>(c.expect)) : static_cast<double>(c.expect));
  }
}

TEST(MdfRecords, FloatExtractionAndTypesWithoutValue) {
  // The 40-byte record holds a little-endian float at 0 and a double at 4, their big-endian
  // counterparts at 12 and 16, and two 0x42 bytes at 24 for the 16-bit float fields.
  std::vector<uint8_t> record(40, 0);
  mdffix::PutF32(record, 0, 1.5f);
  mdffix::PutF64(record, 4, -2.25);
  mdffix::PutF32(record, 12, 3.5f, true);
  mdffix::PutF64(record, 16, 1e300, true);
  record[24] = 0x42;
  record[25] = 0x42;
  struct Case {
    const char* name;
    uint16_t dataType;
    uint32_t byteOffset, bitCount;
    mdffix::CcWriter cc;
    double expect;
  } cases[] = {
      {"float LE", 4, 0, 32, nullptr, 1.5},
      {"double LE", 4, 4, 64, nullptr, -2.25},
      {"float BE", 5, 12, 32, nullptr, 3.5},
      {"double BE", 5, 16, 64, nullptr, 1e300},
      {"float of 16 bits", 4, 24, 16, nullptr, 0.0},
      {"float of 16 bits through a conversion", 4, 24, 16, mdffix::Cc4Linear(5, 2), 5.0},
      {"double with linear conversion", 4, 4, 64, mdffix::Cc4Linear(1, 10), -21.5},
  };
  std::vector<mdffix::Channel> channels;
  // A 16-bit field of a float type gives 0 whatever its bytes, and a linear conversion then
  // applies to that 0: Cc4Linear(5, 2) gives 5. Cc4Linear(1, 10) on -2.25 gives 1 + 10 * -2.25 =
  // -21.5.
  for (const Case& c : cases) {
    channels.push_back(Field(c.name, c.dataType, c.bitCount, 0, c.byteOffset, c.cc));
  }
  const mdffix::File f =
      mdffix::SingleGroupFile(4, channels, static_cast<uint32_t>(record.size()), record);
  Opened o = mdffix::Open(f, "floats.mf4");
  ASSERT_TRUE(o.ok);
  bool ok = false;
  const auto values = mdffix::ReadAllValues(GroupOf(o.mdf, 0), ok);
  ASSERT_TRUE(ok);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(values[0][i], cases[i].expect) << cases[i].name;
  }
}

TEST(MdfRecords, Version3TypeWithoutValueGivesZeroBeforeItsConversion) {
  // SimpleFile's three channels come first, so the added string channel is index 3 of each value
  // row. Its two bytes at offset 8 are the counter's.
  mdffix::File f = mdffix::SimpleFile(3, 2);
  mdffix::Channel text;
  text.name = "text";
  text.dataType = 7;  // a string
  text.bitCount = 16;
  text.byteOffset = 8;
  text.conversion = mdffix::Cc3Linear(4.0, 3.0);
  f.dataGroups[0].groups[0].channels.push_back(text);
  Opened o = mdffix::Open(f, "string.mdf");
  ASSERT_TRUE(o.ok);
  bool ok = false;
  const auto values = mdffix::ReadAllValues(GroupOf(o.mdf, 0), ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(values[1][3], 4.0);  // 3 * 0 + 4, whatever the bytes
}

TEST(MdfRecords, ChannelOutsideItsRecordReadsNothing) {
  struct Case {
    uint32_t byteOffset, startBit, bitCount;
    bool fits;
  } cases[] = {
      {10, 0, 8, true},   {10, 0, 16, false}, {9, 8, 16, false}, {0, 88, 1, false},
      {0, 87, 1, true},   {11, 0, 0, true},   {0xFFFFFFF0u, 0, 32, false},
  };
  // Records are 11 bytes, or 88 bits. Byte 10 with 8 bits ends at bit 88 and fits, and bit 87
  // alone fits, but bit 88 does not. Byte 9 plus start bit 8 with 16 bits ends at bit 96 and does
  // not fit. A zero-width field at byte 11 fits.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.byteOffset << "/" << c.startBit << "/" << c.bitCount);
    mdffix::File f = mdffix::SimpleFile(4, 3);
    mdffix::Channel& ch = f.dataGroups[0].groups[0].channels[2];
    ch.byteOffset = c.byteOffset;
    ch.startBit = c.startBit;
    // The offset 0xFFFFFFF0 lies far past the record, and its position in bits does not fit in 32
    // bits, so it must report no fit rather than wrap into range.
    ch.bitCount = c.bitCount;
    // With this conversion a channel that reads nothing still shows its conversion: the raw 0
    // becomes 7.
    ch.conversion = mdffix::Cc4Linear(7, 1);
    Opened o = mdffix::Open(f, "outside.mf4");
    ASSERT_TRUE(o.ok);
    CCNBlockOp* channel = mdffix::AllChannels(o.mdf)[2];
    EXPECT_EQ(channel->FitsInRecord(), c.fits);
    if (!c.fits) {
      // Nothing is read through p, so a pointer to nothing is safe.
      EXPECT_EQ(channel->GetInteger(nullptr), 0);
      EXPECT_EQ(channel->GetFloat(nullptr), 0.0);
      EXPECT_EQ(channel->getValue(nullptr), 7.0);
    }
  }
}

// One range-to-text block, shared by an integer and a float channel, with a
// nested range-to-value table: each channel's raw values fall into ranges by
// its own kind, in the outer table and in the nested one alike.
TEST(MdfRecords, RangeConversionsTakeTheKindOfEachChannel) {
  using mdffix::CcRef;
  // Type 6 rows are min, max and value, then a default: [10, 15] gives 100, [15, 20] gives 200,
  // anything else -5. The outer type 8 table maps [0, 10] to "low", [10, 20] to the nested table,
  // and anything else to the default text "other".
  const mdffix::CcWriter inner = mdffix::Cc4(6, {10.0, 15.0, 100.0, 15.0, 20.0, 200.0, -5.0});
  const mdffix::CcWriter outer =
      mdffix::Cc4(8, {0.0, 10.0, 10.0, 20.0}, {CcRef::Text("low"), CcRef::Nested(inner), CcRef::Text("other")});
  auto shared = std::make_shared<uint64_t>(0);
  // Both channels take this writer. It writes the outer block on its first call and returns that
  // same position after, so both CN blocks link one CC block, as the equality check below
  // requires.
  auto once = [outer, shared](Image& image, int version) {
    if (*shared == 0) *shared = outer(image, version);
    return *shared;
  };
  const double raws[] = {10.0, 15.0, 20.0};
  // Records are 18 bytes: a double time at 0, the 16-bit integer at 8 and the double at 10. Record
  // r carries raws[r] in both channels.
  mdffix::File f = mdffix::File4({mdffix::Group(
      {mdffix::Master("t"), mdffix::WithConversion(mdffix::Ch("i", mdffix::kU, 16, 8), once),
       mdffix::WithConversion(mdffix::Ch("f", mdffix::kF, 64, 10), once)},
      18, 3, [&](uint64_t r, std::vector<uint8_t>& record) {
        mdffix::PutF64(record, 0, static_cast<double>(r));
        mdffix::PutBits(record, 8, 0, 16, static_cast<uint64_t>(raws[r]));
        mdffix::PutF64(record, 10, raws[r]);
      })});
  Opened o = mdffix::Open(f, "kinds.mf4");
  ASSERT_TRUE(o.ok);
  const auto channels = mdffix::AllChannels(o.mdf);
  ASSERT_EQ(channels.size(), 3u);
  ASSERT_EQ(channels[1]->GetConversion(), channels[2]->GetConversion());
  // Settles the default text's code: one above the largest listed ("low").
  EXPECT_EQ((StateMap{{0.0, "low"}, {1.0, "other"}}), channels[1]->GetConversion()->GetStates());
  bool ok = false;
  const auto values = mdffix::ReadAllValues(GroupOf(o.mdf, 0), ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(values.size(), 3u);
  // Integer: 10 is "low", 15 and 20 go to the nested table's first and second range.
  EXPECT_EQ(values[0][1], 0.0);
  EXPECT_EQ(values[1][1], 100.0);
  EXPECT_EQ(values[2][1], 200.0);
  // Float: 10 goes to the nested table, 15 to its second range, 20 to the default text.
  EXPECT_EQ(values[0][2], 100.0);
  EXPECT_EQ(values[1][2], 200.0);
  EXPECT_EQ(values[2][2], 1.0);
}

// The conversions that leave a value as it is (and are applied without a
// call per value) and the linear ones that do not, in both versions.
TEST(MdfRecords, IdentityConversionsGiveTheRawValue) {
  struct Case {
    const char* name;
    int version;
    mdffix::CcWriter cc;
    double factor, offset;  // what the conversion must do to the raw value
  };
  const Case cases[] = {
      {"formula 65535", 3, mdffix::Cc3(65535, {}), 1, 0},
      {"unknown formula", 3, mdffix::Cc3(132, {}), 1, 0},
      {"linear 1x+0", 3, mdffix::Cc3Linear(0, 1), 1, 0},
      {"linear 1x+5", 3, mdffix::Cc3Linear(5, 1), 1, 5},
      {"type 0", 4, mdffix::Cc4(0, {}), 1, 0},
      {"linear 1x+0", 4, mdffix::Cc4Linear(0, 1), 1, 0},
      {"linear 2x+0", 4, mdffix::Cc4Linear(0, 2), 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " v" << c.version);
    mdffix::File f = mdffix::SimpleFile(c.version, 4);
    auto& channels = f.dataGroups[0].groups[0].channels;
    // Only channels 0 and 2 take the conversion. The counter keeps its own, and its values are not
    // checked here.
    channels[0].conversion = c.cc;  // the double time channel
    channels[2].conversion = c.cc;  // the signed 8-bit channel
    Opened o = mdffix::Open(f, c.version == 3 ? "identity.mdf" : "identity.mf4");
    ASSERT_TRUE(o.ok);
    bool ok = false;
    const auto values = mdffix::ReadAllValues(GroupOf(o.mdf, 0), ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(values.size(), 4u);
    for (uint64_t i = 0; i < 4; ++i) {
      // For linear 2x+0 on record 3, the time must read 0.06 and the signed channel -6. For 1x+5
      // they read 5.03 and 2.
      EXPECT_DOUBLE_EQ(values[i][0], c.factor * 0.01 * static_cast<double>(i) + c.offset) << i;
      // With i below 4, -i equals the -(i % 100) that SimpleFile writes.
      EXPECT_DOUBLE_EQ(values[i][2], c.factor * -static_cast<double>(i) + c.offset) << i;
    }
  }
}
