// The version 4 writer: its blocks byte for byte, markers, alignment and
// padding, channels kept inside their records, links past 4 GiB, failed
// writes, and files read back through the project's reader.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "TimeZone.h"
#include "WriterTestUtil.h"
#include "mdf/MDFFile_V4.h"

using namespace wtest;

namespace {

// Returns n NUL bytes; the expected strings use it for reserved fields, zero links and padding.
std::string Zeros(size_t n) { return std::string(n, '\0'); }
// A TX or MD block as written: header, text, zero padding to length.
std::string TextBlock(const char* id, const std::string& text, uint64_t length) {
  // Layout checked below: 4-byte id, 4 reserved zeros, 8-byte length, an 8-byte link count of
  // zero, the text, then zeros up to length.
  std::string b(id);
  b += Zeros(4);
  // Little-endian, least significant byte first: a length of 32 becomes 0x20 followed by seven
  // zero bytes.
  for (int i = 0; i < 8; ++i) b += static_cast<char>((length >> (8 * i)) & 0xFF);
  b += Zeros(8);
  // length must be at least 24 + text.size(); the tests pick text + 25 rounded up to 8, so "m1"
  // gives 32 and leaves 6 zero bytes after the text.
  return b + text + Zeros(length - 24 - text.size());
}
// The 24-byte block header.
std::string Head(const char* id, uint64_t length, uint64_t links) {
  // The same 24 bytes as in TextBlock but with a real link count; the links themselves are checked
  // field by field.
  std::string b(id);
  b += Zeros(4);
  for (int i = 0; i < 8; ++i) b += static_cast<char>((length >> (8 * i)) & 0xFF);
  for (int i = 0; i < 8; ++i) b += static_cast<char>((links >> (8 * i)) & 0xFF);
  return b;
}

// The file-history comment, expected verbatim in the 168-byte MD block that follows the FH block.
const char kFh[] =
    "<FHcomment>\n<TX>created</TX>\n<tool_id>Trellan</tool_id>\n<tool_vendor>Quessor</tool_vendor>\n"
    "<tool_version>3.6</tool_version>\n</FHcomment>";

TEST(MdfWriter4, EveryBlockIsLaidOutByteForByte) {
  // Three groups: a named one with a value-to-text channel, an unnamed one whose last channel
  // overruns its record, and a last one with one channel that must move.
  GroupToWrite g1;
  g1.name = "G";
  // A 32-bit time at byte 0 plus the 8-bit state at byte 4 fill exactly 5 bytes.
  g1.recordBytes = 5;
  MdfChannelInfo state = Channel("state", MdfChannelInfo::kUnsigned, 8, 4);
  // Two value texts give a value-to-text conversion whose references are ordered by value, "off"
  // for 0 before "on" for 1, plus a zero default reference: 3 references and 2 values.
  state.valueTexts = {{1.0, "on"}, {0.0, "off"}};
  state.comment = "Msg | Net";
  // With these the CN is expected to carry precision 2, range 0 to 10 and flags 4 | 8.
  state.decimals = 2;
  state.minimum = 0.0;
  state.maximum = 10.0;
  g1.channels = {Master(32), state};
  GroupToWrite g2;
  // Time at 0 and the 16-bit channel at 4 use 6 bytes; the 32-bit channel asked for at 8 would end
  // at 12, past 10, and is expected at 6.
  g2.recordBytes = 10;
  MdfChannelInfo scaled = Channel("scaled", MdfChannelInfo::kSigned, 16, 4);
  // Signed and big-endian: CN data type 3.
  scaled.bigEndian = 1;
  // With a factor the channel gets a 96-byte linear conversion (offset 0, factor 2) that links the
  // channel's unit text; the value text below appears nowhere in the file.
  scaled.factor = 2.0;
  scaled.unit = "V";
  scaled.valueTexts = {{0.0, "not written"}};
  MdfChannelInfo moved = Channel("moved", MdfChannelInfo::kUnsigned, 32, 8);
  g2.channels = {Master(32), scaled, moved};
  GroupToWrite g3;
  g3.recordBytes = 8;
  // The 32-bit channel at 6 would end at 10 in an 8-byte record, so it is expected at 4.
  g3.channels = {Master(32), Channel("six", MdfChannelInfo::kUnsigned, 32, 6)};
  // 3, 2 and 1 records; the last argument is the format version, as the whole-file test passes it.
  FillRecords(g1, 3, 4);
  FillRecords(g2, 2, 4);
  FillRecords(g3, 1, 4);
  std::vector<GroupToWrite> groups = {g1, g2, g3};

  // Whole seconds, so before is at most the real time of writing; the FH time stamp must fall
  // between before and after.
  const uint64_t before = static_cast<uint64_t>(time(nullptr)) * 1000000000ULL;
  MDFFile_V4 writer;
  writer.AddMarker(MdfMarker("m1", "c1", 1.5));
  // An empty marker comment still gets its own empty 32-byte TX block.
  writer.AddMarker(MdfMarker("mark two", "", 2.25));
  // The HD start field is expected as 1614834367 s in nanoseconds, this calendar time taken as
  // UTC.
  tm start = tzfix::Tm(2021, 3, 4, 5, 6, 7);
  const std::vector<uint8_t> f = WriteToMemory(writer, groups, MdfHeaderInfo("", "", ""), &start);
  const uint64_t after = static_cast<uint64_t>(time(nullptr)) * 1000000000ULL;

  // Empty header texts: a 70-byte comment in a 96-byte MD block, so the FH
  // lands at 264; texts take their length + 25 rounded up to 8.
  const std::string hdXml = "<HDcomment>\n<TX /><common_properties></common_properties>\n</HDcomment>";
  // 70 + 25 = 95 rounds up to 96; the MD block starts at 168, after the 64-byte ID and the
  // 104-byte HD, so the FH lands at 168 + 96 = 264.
  ASSERT_EQ(hdXml.size(), 70u);
  // Offsets follow the order of writing: FH 56 bytes, then its 168-byte MD; each EV is 96 bytes
  // plus name and comment TX blocks ("mark two": 8 + 25 = 33, so 40).
  const uint64_t fh = 264, fhMd = fh + 56, ev1 = fhMd + 168, ev2 = ev1 + 96 + 32 + 32;
  const uint64_t dg1 = ev2 + 96 + 40 + 32, cg1 = dg1 + 64 + 32;
  // A CN is 160 bytes followed by its name, unit or comment texts; "Msg | Net" needs 9 + 25 = 34,
  // so 40; the table CC is 120 bytes plus its two 32-byte texts.
  const uint64_t cn10 = cg1 + 104, cn11 = cn10 + 160 + 32 + 32, cc11 = cn11 + 160 + 32 + 40;
  // DT1 holds 24 + 3 × 5 = 39 bytes and is padded to 40 before the next DG.
  const uint64_t dt1 = cc11 + 120 + 32 + 32, dg2 = dt1 + 40;
  // Group 2 has no name, so its CG follows the 64-byte DG directly; the time CN with name and unit
  // takes 160 + 32 + 32 = 224.
  const uint64_t cg2 = dg2 + 64, cn20 = cg2 + 104, cn21 = cn20 + 224, cc21 = cn21 + 160 + 32 + 32;
  // DT2 holds 24 + 2 × 10 = 44 bytes, padded to 48.
  const uint64_t cn22 = cc21 + 96, dt2 = cn22 + 160 + 32, dg3 = dt2 + 48;
  const uint64_t cn30 = dg3 + 64 + 104, cn31 = cn30 + 224, dt3 = cn31 + 160 + 32;
  // DT3 holds 24 + 8 = 32 bytes, already aligned, and ends the file.
  ASSERT_EQ(f.size(), dt3 + 32);
  for (uint64_t block : {fh, fhMd, ev1, ev2, dg1, cg1, cn10, cn11, cc11, dt1, dg2, cn21, cc21, cn22, dt2, dg3, dt3}) {
    EXPECT_EQ(block % 8, 0u) << "block at " << block << " is not 8-byte aligned";
  }

  // Each numeric entry is a label, a file offset, a width in bytes and the little-endian value
  // expected there; each string entry is the exact bytes at an offset. Links point at the blocks
  // traced above, e.g. the EV name at ev1 + 96, right after the 96-byte EV; group 2 has no name,
  // so its CG acq name link is 0. DT lengths 39 and 44 are the unpadded 24 + records, while the
  // next block starts at the 8-byte boundary after zero padding.
  Check(f,
        {
            {"ID version", 28, 2, 400},
            {"HD dg_first", 64 + 24, 8, dg1}, {"HD fh_first", 64 + 32, 8, fh}, {"HD ch_first", 64 + 40, 8, 0},
            {"HD at_first", 64 + 48, 8, 0}, {"HD ev_first", 64 + 56, 8, ev1}, {"HD comment", 64 + 64, 8, 168},
            {"HD start ns", 64 + 72, 8, 1614834367ULL * 1000000000ULL}, {"HD time fields", 64 + 80, 8, 0},
            {"HD angle", 64 + 88, 8, 0}, {"HD distance", 64 + 96, 8, 0},
            {"FH next", fh + 24, 8, 0}, {"FH comment", fh + 32, 8, fhMd}, {"FH time fields", fh + 48, 8, 0},
            // markers
            {"EV next", ev1 + 24, 8, ev2}, {"EV parent", ev1 + 32, 8, 0}, {"EV range", ev1 + 40, 8, 0},
            {"EV name", ev1 + 48, 8, ev1 + 96}, {"EV comment", ev1 + 56, 8, ev1 + 128},
            {"EV type", ev1 + 64, 1, 6}, {"EV sync type", ev1 + 65, 1, 1}, {"EV range type", ev1 + 66, 1, 1},
            {"EV cause", ev1 + 67, 1, 3}, {"EV flags", ev1 + 68, 4, 0}, {"EV scopes", ev1 + 72, 4, 0},
            {"EV attachments, creator", ev1 + 76, 4, 0}, {"EV base us", ev1 + 80, 8, 1500000},
            {"EV factor", ev1 + 88, 8, Bits(1e-6)},
            {"EV2 next", ev2 + 24, 8, 0}, {"EV2 name", ev2 + 48, 8, ev2 + 96}, {"EV2 comment", ev2 + 56, 8, ev2 + 136},
            {"EV2 base us", ev2 + 80, 8, 2250000},
            // group 1
            {"DG next", dg1 + 24, 8, dg2}, {"DG cg_first", dg1 + 32, 8, cg1}, {"DG data", dg1 + 40, 8, dt1},
            {"DG comment", dg1 + 48, 8, 0}, {"DG record ID size and reserved", dg1 + 56, 8, 0},
            {"CG next", cg1 + 24, 8, 0}, {"CG cn_first", cg1 + 32, 8, cn10}, {"CG acq name", cg1 + 40, 8, dg1 + 64},
            {"CG source", cg1 + 48, 8, 0}, {"CG sr", cg1 + 56, 8, 0}, {"CG comment", cg1 + 64, 8, 0},
            {"CG record ID", cg1 + 72, 8, 1}, {"CG cycles", cg1 + 80, 8, 3}, {"CG flags etc", cg1 + 88, 8, 0},
            {"CG data bytes", cg1 + 96, 4, 5}, {"CG invalidation bytes", cg1 + 100, 4, 0},
            {"time next", cn10 + 24, 8, cn11}, {"time composition", cn10 + 32, 8, 0},
            {"time name", cn10 + 40, 8, cn10 + 160}, {"time source", cn10 + 48, 8, 0}, {"time CC", cn10 + 56, 8, 0},
            {"time data", cn10 + 64, 8, 0}, {"time unit", cn10 + 72, 8, cn10 + 192}, {"time comment", cn10 + 80, 8, 0},
            {"time type", cn10 + 88, 1, 2}, {"time sync", cn10 + 89, 1, 1}, {"time data type", cn10 + 90, 1, 4},
            {"time bit offset", cn10 + 91, 1, 0}, {"time byte offset", cn10 + 92, 4, 0},
            {"time bits", cn10 + 96, 4, 32}, {"time flags", cn10 + 100, 4, 0},
            {"state next", cn11 + 24, 8, 0}, {"state name", cn11 + 40, 8, cn11 + 160},
            {"state CC", cn11 + 56, 8, cc11}, {"state unit", cn11 + 72, 8, 0}, {"state comment", cn11 + 80, 8, cn11 + 192},
            {"state type", cn11 + 88, 1, 0}, {"state sync", cn11 + 89, 1, 0}, {"state data type", cn11 + 90, 1, 0},
            {"state byte offset", cn11 + 92, 4, 4}, {"state bits", cn11 + 96, 4, 8},
            {"state flags", cn11 + 100, 4, 4 | 8}, {"state invalidation bit", cn11 + 104, 4, 0},
            {"state precision", cn11 + 108, 1, 2}, {"state reserved, attachments", cn11 + 109, 3, 0},
            {"state range min", cn11 + 112, 8, Bits(0.0)}, {"state range max", cn11 + 120, 8, Bits(10.0)},
            {"state limits", cn11 + 128, 8, 0}, {"state extended limits", cn11 + 152, 8, 0},
            {"table name", cc11 + 24, 8, 0}, {"table unit", cc11 + 32, 8, 0}, {"table comment", cc11 + 40, 8, 0},
            {"table inverse", cc11 + 48, 8, 0}, {"table ref 0", cc11 + 56, 8, cc11 + 120},
            {"table ref 1", cc11 + 64, 8, cc11 + 152}, {"table default ref", cc11 + 72, 8, 0},
            {"table type", cc11 + 80, 1, 7}, {"table precision", cc11 + 81, 1, 0}, {"table flags", cc11 + 82, 2, 0},
            {"table ref count", cc11 + 84, 2, 3}, {"table value count", cc11 + 86, 2, 2},
            {"table phys range", cc11 + 88, 8, 0}, {"table value 0", cc11 + 104, 8, Bits(0.0)},
            {"table value 1", cc11 + 112, 8, Bits(1.0)},
            {"DT padding", dt1 + 39, 1, 0},
            // group 2: no name; linear CC sharing the unit; start byte moved
            {"DG2 next", dg2 + 24, 8, dg3}, {"DG2 data", dg2 + 40, 8, dt2}, {"CG2 acq name", cg2 + 40, 8, 0},
            {"CG2 cycles", cg2 + 80, 8, 2}, {"CG2 data bytes", cg2 + 96, 4, 10},
            {"scaled data type", cn21 + 90, 1, 3}, {"scaled unit", cn21 + 72, 8, cn21 + 192},
            {"scaled CC", cn21 + 56, 8, cc21}, {"linear unit", cc21 + 32, 8, cn21 + 192},
            {"linear type", cc21 + 56, 1, 1}, {"linear ref count", cc21 + 60, 2, 0}, {"linear value count", cc21 + 62, 2, 2},
            {"linear phys range", cc21 + 64, 8, 0}, {"linear offset", cc21 + 80, 8, Bits(0.0)},
            {"linear factor", cc21 + 88, 8, Bits(2.0)},
            {"moved byte offset", cn22 + 92, 4, 6}, {"DT2 padding", dt2 + 44, 4, 0},
            // group 3 (last)
            {"DG3 next", dg3 + 24, 8, 0}, {"DG3 data", dg3 + 40, 8, dt3}, {"six byte offset", cn31 + 92, 4, 4},
        },
        {
            {"ID", 0, "MDF     4.00" + Zeros(4) + "Trel" + Zeros(8)}, {"ID reserved", 30, Zeros(34)},
            {"HD head", 64, Head("##HD", 104, 6)}, {"HD comment", 168, TextBlock("##MD", hdXml, 96)},
            {"FH head", fh, Head("##FH", 56, 2)}, {"FH reserved", fh + 52, Zeros(4)},
            {"FH comment", fhMd, TextBlock("##MD", kFh, 168)},
            {"EV head", ev1, Head("##EV", 96, 5)}, {"EV reserved", ev1 + 69, Zeros(3)},
            {"EV name", ev1 + 96, TextBlock("##TX", "m1", 32)}, {"EV comment", ev1 + 128, TextBlock("##TX", "c1", 32)},
            {"EV2 name", ev2 + 96, TextBlock("##TX", "mark two", 40)},
            {"EV2 empty comment", ev2 + 136, TextBlock("##TX", "", 32)},
            {"DG head", dg1, Head("##DG", 64, 4)}, {"group name", dg1 + 64, TextBlock("##TX", "G", 32)},
            {"CG head", cg1, Head("##CG", 104, 6)}, {"CN head", cn10, Head("##CN", 160, 8)},
            {"time name", cn10 + 160, TextBlock("##TX", "time", 32)}, {"time unit", cn10 + 192, TextBlock("##TX", "s", 32)},
            {"state name", cn11 + 160, TextBlock("##TX", "state", 32)},
            {"state comment", cn11 + 192, TextBlock("##TX", "Msg | Net", 40)},
            {"table head", cc11, Head("##CC", 120, 7)}, {"table text 0", cc11 + 120, TextBlock("##TX", "off", 32)},
            {"table text 1", cc11 + 152, TextBlock("##TX", "on", 32)},
            {"DT head", dt1, Head("##DT", 39, 0)},
            {"linear head", cc21, Head("##CC", 96, 4)}, {"scaled unit", cn21 + 192, TextBlock("##TX", "V", 32)},
            {"DT2 head", dt2, Head("##DT", 44, 0)}, {"DT3 head", dt3, Head("##DT", 32, 0)},
        });
  // The FH time at fh + 40 is the moment of writing, not the start passed for the HD.
  const uint64_t fhTime = Le(f, fh + 40, 8);
  EXPECT_GE(fhTime, before);
  EXPECT_LE(fhTime, after);
  // The 15 record bytes follow the DT header unchanged; the padding byte after them is checked
  // above.
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + dt1 + 24, f.begin() + dt1 + 39), groups[0].records);
  // The callers' descriptions say where the channels went.
  EXPECT_EQ(groups[1].channels[2].startByte, 6u);
  // Both moved offsets equal the record length minus the channel width: 10 − 4 = 6 and 8 − 4 = 4.
  EXPECT_EQ(groups[2].channels[1].startByte, 4u);
}

TEST(MdfWriter4, HeaderTextsAreXmlEncodedInTheHeaderComment) {
  // Project, vehicle and author texts, each holding characters that XML escapes.
  MdfHeaderInfo header("A&B<C", "V'\"", "Z>");
  MDFFile_V4 writer;
  std::vector<GroupToWrite> none;
  const std::vector<uint8_t> f = WriteToMemory(writer, none, header);
  // Each of &, <, >, ' and " becomes its entity, and the empty lines between the e elements are
  // part of the expected text.
  const std::string xml =
      "<HDcomment>\n<TX /><common_properties>\n<e name=\"PROJECT\">A&amp;B&lt;C</e>\n"
      "\n<e name=\"VEHICLE\">V&apos;&quot;</e>\n\n<e name=\"AUTHOR\">Z&gt;</e>\n"
      "</common_properties>\n</HDcomment>";
  // Text length plus the 24-byte header and at least one zero byte, rounded up to 8.
  const uint64_t length = (xml.size() + 25 + 7) / 8 * 8;
  EXPECT_EQ(BytesAt(f, 168, length), TextBlock("##MD", xml, length));
  // With no markers and no groups the FH is the next block after the MD.
  EXPECT_EQ(Le(f, 64 + 32, 8), 168 + length) << "FH follows the comment";
  EXPECT_EQ(Le(f, 64 + 56, 8), 0u) << "no markers";
  EXPECT_EQ(Le(f, 64 + 24, 8), 0u) << "no groups";
}

// Control characters XML forbids would make the header comment unreadable to
// every XML reader: they are dropped; tab, line feed and carriage return, DEL
// and UTF-8 stay.
TEST(MdfWriter4, XmlEncodeDropsTheControlCharactersXmlForbids) {
  const struct {
    std::string text, encoded;
  } cases[] = {
      {"plain \x01 text", "plain  text"},
      {std::string("a\0b", 3), "ab"},
      {"\x08\x0B\x0C\x1B\x1F", ""},
      {"tab\tLF\nCR\r", "tab\tLF\nCR\r"},
      {"del\x7F \xC3\xA4 \xE2\x82\xAC", "del\x7F \xC3\xA4 \xE2\x82\xAC"},
      {"<\x02&\x03>", "&lt;&amp;&gt;"},
  };
  // The last case shows dropping and escaping done on the same text.
  for (const auto& c : cases) EXPECT_EQ(XMLEncode(c.text), c.encoded) << c.text;

  // The same dropping applies where the header texts go into the HD comment: the BEL is gone from
  // the project.
  MdfHeaderInfo header("bell\x07", "", "");
  MDFFile_V4 writer;
  std::vector<GroupToWrite> none;
  const std::vector<uint8_t> f = WriteToMemory(writer, none, header);
  const std::string xml =
      "<HDcomment>\n<TX /><common_properties>\n<e name=\"PROJECT\">bell</e>\n</common_properties>\n</HDcomment>";
  EXPECT_EQ(BytesAt(f, 168, (xml.size() + 25 + 7) / 8 * 8), TextBlock("##MD", xml, (xml.size() + 25 + 7) / 8 * 8));
}

TEST(MdfWriter4, GetV4TypeFollowsTypeAndByteOrder) {
  const struct {
    uint16_t dataType;
    uint8_t little, big;
  } cases[] = {{1, 2, 3}, {3, 4, 5}, {4, 4, 5}, {7, 6, 6}, {0, 0, 1}, {2, 0, 1}, {9, 0, 1}};
  for (const auto& c : cases) {
    MdfChannelInfo info;
    info.dataType = c.dataType;
    EXPECT_EQ(info.GetV4Type(), c.little) << "type " << c.dataType;
    // V3 types are checked only before bigEndian is set: 1 gives 1, 3 gives 2, 4 gives 3, anything
    // else 0.
    EXPECT_EQ(info.GetV3Type(), c.dataType == 1 ? 1 : c.dataType == 3 ? 2 : c.dataType == 4 ? 3 : 0);
    info.bigEndian = 1;
    EXPECT_EQ(info.GetV4Type(), c.big) << "type " << c.dataType << " big-endian";
  }
  MdfChannelInfo t;
  // SetTimeField picks the time channel's width from its argument: 1 gives 64 bits, 0 gives 32.
  t.SetTimeField(1);
  EXPECT_EQ(t.dataType, MdfChannelInfo::kDouble);
  EXPECT_EQ(t.bitCount, 64);
  t.SetTimeField(0);
  EXPECT_EQ(t.dataType, MdfChannelInfo::kFloat);
  EXPECT_EQ(t.bitCount, 32);
  // After the second call the name, unit and channel type are those of a time channel.
  EXPECT_EQ(t.name, "time");
  EXPECT_EQ(t.unit, "s");
  EXPECT_EQ(t.channelType, 1);
}

// A sink that counts what it is given and keeps only the small writes (the
// blocks), so that a group of more than 4 GiB needs no disk and no memory.
struct CountingSink {
  // Bytes given so far, which is the file position of the next write.
  uint64_t position = 0;
  std::map<uint64_t, std::string> kept;  // small writes by file position

  // fopencookie write callback; reporting size as written lets every fwrite succeed.
  static ssize_t Write(void* cookie, const char* bytes, size_t size) {
    auto* sink = static_cast<CountingSink*>(cookie);
    // Writes of up to 64 KiB are the blocks and are kept; the 1 MiB records are only counted.
    if (size <= 65536) sink->kept[sink->position] = std::string(bytes, size);
    sink->position += size;
    return static_cast<ssize_t>(size);
  }
  // The 8 bytes at file position at, from a kept write.
  uint64_t U64(uint64_t at) const {
    // upper_bound gives the first kept write starting after at, so the one before it is the only
    // one that can hold at.
    auto it = kept.upper_bound(at);
    // ~0 stands for a field found in no kept write, a value no expected link equals.
    if (it == kept.begin()) return ~0ULL;
    --it;
    // All 8 bytes must lie in that one write; a field split between two writes also gives ~0.
    if (at + 8 > it->first + it->second.size()) return ~0ULL;
    std::vector<uint8_t> bytes(it->second.begin() + (at - it->first), it->second.begin() + (at - it->first) + 8);
    return Le(bytes, 0, 8);
  }
};

TEST(MdfWriter4, LinksPast4GiBStayExact) {
  CountingSink sink;
  // Only write is set; the stream is opened for writing only.
  cookie_io_functions_t io{};
  io.write = &CountingSink::Write;
  FILE* file = fopencookie(&sink, "w", io);
  ASSERT_NE(file, nullptr);
  setvbuf(file, nullptr, _IONBF, 0);  // each fwrite reaches the sink as it is

  // 1 MiB records; 4097 of them make 4096 × 1 MiB + 1 MiB = 4 GiB + 1 MiB.
  const uint32_t recordBytes = 1 << 20;
  const uint64_t records = 4097;  // 4 GiB + 1 MiB of records
  std::vector<char> record(recordBytes, 'r');
  MDFFile_V4 writer;
  MdfHeaderInfo header("", "", "");
  writer.WriteHeader(header, 2, nullptr);
  writer.WriteHeaderToFile(file);
  // The first group starts where the header output ended.
  const uint64_t dg1 = sink.position;
  writer.PrepareDataGroup(recordBytes, records, 2, "big");
  MdfChannelInfo time = Master();
  writer.AddChannelToPreparedGroup(time);
  writer.FlushPreparedGroup(file, false);
  // Flushing a prepared group ends with the 24-byte DT header, so the DT starts 24 bytes before
  // the current position.
  const uint64_t dt1 = sink.position - 24;
  // None of these 1 MiB writes is kept, so only positions can be checked for them.
  for (uint64_t r = 0; r < records; ++r) writer.WriteRecord(record.data(), recordBytes, file);
  writer.FinishWritingData(file);
  // The second group starts right after the last record.
  const uint64_t dg2 = sink.position;
  writer.PrepareDataGroup(8, 3, 2, "after");
  MdfChannelInfo time2 = Master();
  MdfChannelInfo value = Channel("value", MdfChannelInfo::kSigned, 16, 4);
  // A factor gives the value channel a conversion block, which is written after the value CN and
  // its name.
  value.factor = 3.0;
  writer.AddChannelToPreparedGroup(time2);
  writer.AddChannelToPreparedGroup(value);
  writer.FlushPreparedGroup(file, true);
  const uint64_t dt2 = sink.position - 24;
  for (int r = 0; r < 3; ++r) writer.WriteRecord(record.data(), 8, file);
  writer.FinishWritingData(file);
  EXPECT_FALSE(writer.Failed());
  std::fclose(file);

  // 4097 × 1048576 = 4296015872 bytes, more than 2^32 = 4294967296.
  const uint64_t dataBytes = uint64_t{recordBytes} * records;
  // Every link of group 2 then lies beyond 32 bits, so any truncation would show in them.
  ASSERT_GT(dg2, uint64_t{1} << 32);
  EXPECT_EQ(dg2, dt1 + 24 + dataBytes) << "the records end on an 8-byte boundary";
  EXPECT_EQ(sink.U64(dg1 + 24), dg2) << "DG next";
  EXPECT_EQ(sink.U64(dg1 + 40), dt1) << "DG data";
  EXPECT_EQ(sink.U64(dt1 + 8), 24 + dataBytes) << "DT length";
  // Every link of the group beyond 4 GiB, as laid out: DG, TX name, CG,
  // CN time + TX name + TX unit, CN value + TX name + CC, DT.
  const uint64_t cg2 = dg2 + 64 + 32, cn0 = cg2 + 104, cn1 = cn0 + 224, cc = cn1 + 192;
  EXPECT_EQ(sink.U64(dg2 + 24), 0u);
  EXPECT_EQ(sink.U64(dg2 + 32), cg2);
  EXPECT_EQ(sink.U64(dg2 + 40), dt2);
  EXPECT_EQ(dt2, cc + 96);
  EXPECT_EQ(sink.U64(cg2 + 32), cn0);
  EXPECT_EQ(sink.U64(cg2 + 40), dg2 + 64);
  EXPECT_EQ(sink.U64(cn0 + 24), cn1);
  EXPECT_EQ(sink.U64(cn0 + 40), cn0 + 160);
  EXPECT_EQ(sink.U64(cn0 + 72), cn0 + 192);
  EXPECT_EQ(sink.U64(cn1 + 40), cn1 + 160);
  EXPECT_EQ(sink.U64(cn1 + 56), cc);
  // DT length: the 24-byte header plus 3 records of 8 bytes.
  EXPECT_EQ(sink.U64(dt2 + 8), 24u + 24u);
  // The file ends with the last record.
  EXPECT_EQ(sink.position, dt2 + 24 + 24);
}

// The start field holds nanoseconds since 1970 in a u64 and nothing else: a
// start it cannot hold fails the writer instead of being written as another.
TEST(MdfWriter4, StartsTheHeaderCannotHoldAreRefused) {
  // 18446744073 s × 10^9 = 18446744073000000000 ns is the last whole second below 2^64 =
  // 18446744073709551616; one second later, 18446744074 × 10^9, no longer fits, and any time
  // before 1970 would be negative.
  struct Case {
    int year, month, day, hour, minute, second;
    uint64_t ns;  // the field; 0 with refused
    bool refused;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, false},
      {2554, 7, 21, 23, 34, 33, 18446744073000000000ULL, false},
      {1969, 12, 31, 23, 59, 59, 0, true},
      {1960, 1, 1, 0, 0, 0, 0, true},
      {2554, 7, 21, 23, 34, 34, 0, true},
  };
  for (const Case& c : cases) {
    tm start = tzfix::Tm(c.year, c.month, c.day, c.hour, c.minute, c.second);
    // Two cases share the year 2554; their times differ by one second.
    SCOPED_TRACE(c.year);
    MDFFile_V4 writer;
    MdfHeaderInfo header("", "", "");
    if (c.refused) {
      // A refused start ends the case before anything is written.
      ExpectRefused(writer, [&] { writer.WriteHeader(header, 1, &start); }, "MDF 4 writer: a start before 1970");
      continue;
    }
    // Accepted starts are written to memory and the HD start field at 64 + 72 is read back.
    MemStream out;
    writer.WriteHeader(header, 1, &start);
    writer.WriteHeaderToFile(out.file());
    EXPECT_FALSE(writer.Failed());
    EXPECT_EQ(Le(out.Close(), 64 + 72, 8), c.ns);
  }
}

TEST(MdfWriter4, AFullDiskLeavesTheWriterFailed) {
  // Every write to /dev/full fails with no space left.
  FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  GroupToWrite g;
  g.recordBytes = 16;
  g.channels = {Master(), Channel("v", MdfChannelInfo::kDouble, 64, 8)};
  FillRecords(g, 4, 4);
  std::vector<GroupToWrite> groups = {g};
  MDFFile_V4 writer;
  // A marker adds EV blocks to the writes that fail.
  writer.AddMarker(MdfMarker("m", "", 0.0));
  // Drive runs the whole write sequence on the full stream.
  Drive(writer, full, groups);
  EXPECT_TRUE(writer.Failed());
  std::fclose(full);
}

TEST(MdfWriter4, AChannelLargerThanItsRecordIsRefused) {
  MDFFile_V4 writer;
  // A 4-byte record, one record, no name.
  writer.PrepareDataGroup(4, 1, 1, nullptr);
  // 64 bits need 8 bytes, more than the whole record, so no start byte inside the record can hold
  // it.
  MdfChannelInfo wide = Channel("wide", MdfChannelInfo::kDouble, 64, 0);
  ExpectRefused(writer, [&] { writer.AddChannelToPreparedGroup(wide); }, "channel wide is larger than its record");
}

// Integer and float channels of 8 to 64 bits in both byte orders, linear and
// value-to-text conversions, several groups with padding between them and
// markers before them read back as written.
TEST(MdfWriter4, FilesReadBackThroughTheReader) {
  GroupToWrite g1;
  g1.name = "Engine";
  // The last channel, 24 bits at byte 42, ends at 45.
  g1.recordBytes = 45;
  std::vector<MdfChannelInfo> channels = {Master()};
  const struct {
    const char* name;
    uint16_t type;
    uint16_t bits;
    uint32_t at;
    bool big;
  } table[] = {
      {"u8", 0, 8, 8, false},      {"i8", 1, 8, 9, false},     {"u16be", 0, 16, 10, true},
      {"i16", 1, 16, 12, false},   {"u32", 0, 32, 14, false},  {"i32be", 1, 32, 18, true},
      {"u64", 0, 64, 22, false},   {"i64be", 1, 64, 30, true}, {"f32be", 3, 32, 38, true},
      {"u24", 0, 24, 42, false},
  };
  for (const auto& row : table) {
    MdfChannelInfo c = Channel(row.name, row.type, row.bits, row.at);
    c.bigEndian = row.big ? 1 : 0;
    channels.push_back(c);
  }
  // channels[0] is the master, so index 1 is u8: factor 0.5, offset −2 and a unit.
  channels[1].factor = 0.5;
  channels[1].offset = -2.0;
  channels[1].unit = "rpm";
  channels[1].comment = "Engine | CAN1";
  // Index 4 is i16; a 40-character value text and a 200-character comment need TX blocks larger
  // than 32 bytes (65 → 72 and 225 → 232).
  channels[4].valueTexts = {{-1.0, "back"}, {0.0, "stop"}, {1.0, std::string(40, 'f')}};
  channels[4].comment = std::string(200, 'c');
  // Index 6 is u32, given an offset of 10 and a unit.
  channels[6].offset = 10.0;
  channels[6].unit = "m";
  g1.channels = channels;
  FillRecords(g1, 50, 4);

  GroupToWrite g2;
  g2.recordBytes = 5;
  // 3 bits starting at bit 2 of byte 4, inside a 5-byte record.
  g2.channels = {Master(32), Channel("bit", MdfChannelInfo::kUnsigned, 3, 4)};
  g2.channels[1].bitOffset = 2;
  FillRecords(g2, 3, 4);

  GroupToWrite g3;
  g3.name = "Many";
  g3.recordBytes = 16;
  g3.channels = {Master(), Channel("f64", MdfChannelInfo::kDouble, 64, 8)};
  FillRecords(g3, 3000, 4);

  std::vector<GroupToWrite> groups = {g1, g2, g3};
  MDFFile_V4 writer;
  // Marker times 0 s and 1.5 s.
  writer.AddMarker(MdfMarker("Subset File 1 (0 - 1)", "/data/a.db", 0.0));
  writer.AddMarker(MdfMarker("Subset File 2 (3 - 4)", "/data/b.db", 1.5));
  const std::vector<uint8_t> f = WriteToMemory(writer, groups, MdfHeaderInfo("p", "v", "a"));
  // The bytes go through the project's reader as version 4 under the given file name and are
  // compared with the groups.
  ExpectReadBack(f, groups, 4, "readback4.mf4");
}

// The channel at byte 6 of an 8-byte record is written at 4, and the caller
// writes its records where the description now says.
TEST(MdfWriter4, AChannelPastItsRecordMovesBackAndReadsBack) {
  GroupToWrite g;
  g.recordBytes = 8;
  // The 32-bit channel at 6 would end at 10, past the 8-byte record.
  g.channels = {Master(32), Channel("moved", MdfChannelInfo::kUnsigned, 32, 6)};
  MemStream out;
  MDFFile_V4 writer;
  MdfHeaderInfo header("", "", "");
  writer.WriteHeader(header, 1, nullptr);
  writer.WriteHeaderToFile(out.file());
  writer.PrepareDataGroup(8, 20, 2, nullptr);
  // Channels are passed by reference, so the writer's new start byte shows in g before the group
  // is flushed.
  for (MdfChannelInfo& c : g.channels) writer.AddChannelToPreparedGroup(c);
  ASSERT_EQ(g.channels[1].startByte, 4u);
  writer.FlushPreparedGroup(out.file(), true);
  // Records are filled only after the move, so their values lie at byte 4 as the description now
  // says.
  FillRecords(g, 20, 4);
  // One WriteRecord per 8-byte record, taken from record r at 8 × r.
  for (int r = 0; r < 20; ++r) writer.WriteRecord(g.records.data() + 8 * r, 8, out.file());
  writer.FinishWritingData(out.file());
  EXPECT_FALSE(writer.Failed());
  ExpectReadBack(out.Close(), {g}, 4, "moved.mf4");
}

// The whole-file mode keeps every group with its records and writes them at
// the end; the result reads back like a file written group by group.
TEST(MdfWriterWholeFile, GroupsKeptInMemoryReadBack) {
  // The same groups for both formats, written through the base class.
  for (int version : {3, 4}) {
    std::vector<GroupToWrite> groups(2);
    groups[0].name = "first";
    groups[0].recordBytes = 11;
    groups[0].channels = {Master(), Channel("u16", MdfChannelInfo::kUnsigned, 16, 8),
                          Channel("u8", MdfChannelInfo::kUnsigned, 8, 10)};
    groups[0].channels[1].factor = 4.0;
    groups[1].recordBytes = 12;
    groups[1].channels = {Master(), Channel("f32", MdfChannelInfo::kFloat, 32, 8)};
    FillRecords(groups[0], 9, version);
    FillRecords(groups[1], 4, version);

    // MDFFile writes version 3 and MDFFile_V4 version 4.
    std::unique_ptr<MDFFile> writer;
    if (version == 3) {
      writer = std::make_unique<MDFFile>();
    } else {
      writer = std::make_unique<MDFFile_V4>();
    }
    MdfHeaderInfo header("", "", "");
    writer->WriteHeader(header, 2, nullptr);
    for (GroupToWrite& g : groups) {
      // Each group is declared with its channel count and name; group 2's empty name is passed as
      // an empty string.
      MDFDataGroup* group = writer->AddChannelGroup(static_cast<uint32_t>(g.channels.size()), g.name.c_str());
      ASSERT_NE(group, nullptr);
      for (MdfChannelInfo& c : g.channels) ASSERT_TRUE(group->AddChannel(c));
      // The group copies its records, kept in memory until FlushDataGroups writes everything.
      ASSERT_TRUE(group->CopyGroupData(g.records.data(), g.recordBytes, g.RecordCount()));
    }
    char* buffer = nullptr;
    size_t size = 0;
    FILE* file = open_memstream(&buffer, &size);
    writer->FlushDataGroups(file);  // closes the stream
    EXPECT_FALSE(writer->Failed());
    // open_memstream sets buffer and size when the stream is closed, so they are read only after
    // FlushDataGroups.
    const std::vector<uint8_t> bytes(buffer, buffer + size);
    // The memstream buffer is released with free.
    std::free(buffer);
    ExpectReadBack(bytes, groups, version, version == 3 ? "whole.mdf" : "whole.mf4");
  }
}

}  // namespace
