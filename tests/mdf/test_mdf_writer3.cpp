// The version 3 writer: its blocks byte for byte, the groups and channels it
// refuses, failed writes, and files read back through the project's reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "TimeZone.h"
#include "WriterTestUtil.h"
#include "mdf/MDFFile.h"

using namespace wtest;
using tzfix::Tm;

namespace {

std::string Zeros(size_t n) { return std::string(n, '\0'); }
// text in a field of width bytes, zero-filled.
std::string Fixed(const std::string& text, size_t width) { return text + Zeros(width - text.size()); }

// Three groups of 10 records of 12 bytes: the first named, with a scaled
// channel with unit, comment and range, a 32-byte name with value texts and
// a factor, and a 31-byte name without any conversion.
std::vector<GroupToWrite> ThreeGroups() {
  GroupToWrite g1;
  g1.name = "Grp";
  g1.recordBytes = 12;
  MdfChannelInfo speed = Channel("Speed", MdfChannelInfo::kUnsigned, 16, 8);
  speed.unit = "km/h";
  speed.factor = 0.5;
  speed.offset = 1.0;
  speed.comment = "Msg | Net";
  speed.minimum = 0.0;
  speed.maximum = 100.0;
  MdfChannelInfo state = Channel(std::string(32, 'N'), MdfChannelInfo::kSigned, 8, 10);
  state.valueTexts = {{1.0, "On"}, {0.0, "Off"}};
  state.factor = 2.0;
  MdfChannelInfo plain = Channel(std::string(31, 'P'), MdfChannelInfo::kUnsigned, 8, 11);
  plain.minimum = 5.0;
  plain.maximum = 5.0;
  g1.channels = {Master(), speed, state, plain};
  GroupToWrite g2;
  g2.recordBytes = 12;
  MdfChannelInfo volts = Channel("U", MdfChannelInfo::kFloat, 32, 8);
  volts.unit = "V";
  g2.channels = {Master(), volts};
  GroupToWrite g3;
  g3.recordBytes = 12;
  g3.channels = {Master()};
  for (GroupToWrite* g : {&g1, &g2, &g3}) FillRecords(*g, 10, 3);
  return {g1, g2, g3};
}

TEST(MdfWriter3, EveryBlockIsLaidOutByteForByte) {
  std::vector<GroupToWrite> groups = ThreeGroups();
  MDFFile writer;
  tm start = Tm(2021, 3, 4, 5, 6, 7);
  const std::string author(32, 'A');
  const std::vector<uint8_t> f = WriteToMemory(writer, groups, MdfHeaderInfo("Proj&<", "", author.c_str()), &start);

  // Offsets from the block sizes: ID 64, HD 208, DG 28, TX 5 + text, CG 26,
  // CN 228, linear CC 62, text table CC 46 + 40 per entry.
  const uint64_t dg1 = 272, txName = dg1 + 28, txTime = txName + 8, cg1 = txTime + 9;
  const uint64_t cn0 = cg1 + 26, cc0 = cn0 + 228, cn1 = cc0 + 62, cc1 = cn1 + 228;
  const uint64_t cn2 = cc1 + 62, txLong = cn2 + 228, cc2 = txLong + 37, cn3 = cc2 + 126;
  const uint64_t data1 = cn3 + 228, dg2 = data1 + 120;
  const uint64_t cg2 = dg2 + 28, cn20 = cg2 + 26, cc20 = cn20 + 228, cn21 = cc20 + 62, cc21 = cn21 + 228;
  const uint64_t data2 = cc21 + 62, dg3 = data2 + 120, data3 = dg3 + 28 + 26 + 228 + 62;
  ASSERT_EQ(f.size(), data3 + 120);

  Check(f,
        {
            {"ID byte order", 24, 2, 0}, {"ID float format", 26, 2, 0}, {"ID version", 28, 2, 330},
            {"HD size", 66, 2, 208}, {"HD first DG", 68, 4, dg1}, {"HD comment", 72, 4, 0},
            {"HD program", 76, 4, 0}, {"HD groups", 80, 2, 3},
            {"HD start ns", 64 + 164, 8, 1614834367ULL * 1000000000ULL},
            {"HD UTC offset", 64 + 172, 2, 0}, {"HD time class", 64 + 174, 2, 0},
            // Group 1 and its name texts
            {"DG size", dg1 + 2, 2, 28}, {"DG next", dg1 + 4, 4, dg2}, {"DG first CG", dg1 + 8, 4, cg1},
            {"DG trigger", dg1 + 12, 4, 0}, {"DG data", dg1 + 16, 4, data1}, {"DG CG count", dg1 + 20, 2, 1},
            {"DG record IDs", dg1 + 22, 2, 0}, {"DG reserved", dg1 + 24, 4, 0},
            {"TX name size", txName + 2, 2, 8}, {"TX time size", txTime + 2, 2, 9},
            {"CG size", cg1 + 2, 2, 26}, {"CG next", cg1 + 4, 4, 0}, {"CG first CN", cg1 + 8, 4, cn0},
            {"CG comment", cg1 + 12, 4, txName}, {"CG record ID", cg1 + 16, 2, 1},
            {"CG channels", cg1 + 18, 2, 4}, {"CG record size", cg1 + 20, 2, 12},
            {"CG records", cg1 + 22, 4, 10},
            // master channel: its unit makes a linear CC
            {"CN size", cn0 + 2, 2, 228}, {"CN next", cn0 + 4, 4, cn1}, {"CN CC", cn0 + 8, 4, cc0},
            {"CN extension", cn0 + 12, 4, 0}, {"CN dependency", cn0 + 16, 4, 0}, {"CN comment", cn0 + 20, 4, 0},
            {"CN type master", cn0 + 24, 2, 1}, {"CN start bit", cn0 + 186, 2, 0}, {"CN bits", cn0 + 188, 2, 64},
            {"CN double", cn0 + 190, 2, 3}, {"CN sampling rate", cn0 + 210, 8, 0},
            {"CN long name", cn0 + 218, 4, 0}, {"CN display name", cn0 + 222, 4, 0},
            {"CN byte offset", cn0 + 226, 2, 0},
            {"CC size", cc0 + 2, 2, 62}, {"CC range valid", cc0 + 4, 2, 0}, {"CC min", cc0 + 6, 8, 0},
            {"CC max", cc0 + 14, 8, 0}, {"CC formula", cc0 + 42, 2, 0}, {"CC count", cc0 + 44, 2, 2},
            {"CC P1", cc0 + 46, 8, Bits(0.0)}, {"CC P2", cc0 + 54, 8, Bits(1.0)},
            // scaled channel with range
            {"Speed next", cn1 + 4, 4, cn2}, {"Speed CC", cn1 + 8, 4, cc1}, {"Speed type", cn1 + 24, 2, 0},
            {"Speed start bit", cn1 + 186, 2, 64}, {"Speed bits", cn1 + 188, 2, 16},
            {"Speed unsigned", cn1 + 190, 2, 0}, {"Speed range valid", cn1 + 192, 2, 1},
            {"Speed min", cn1 + 194, 8, Bits(0.0)}, {"Speed max", cn1 + 202, 8, Bits(100.0)},
            {"Speed P1 offset", cc1 + 46, 8, Bits(1.0)}, {"Speed P2 factor", cc1 + 54, 8, Bits(0.5)},
            // 32-byte name: long name TX, text table, factor not written
            {"State next", cn2 + 4, 4, cn3}, {"State CC", cn2 + 8, 4, cc2},
            {"State start bit", cn2 + 186, 2, 80}, {"State signed", cn2 + 190, 2, 1},
            {"State long name", cn2 + 218, 4, txLong}, {"long TX size", txLong + 2, 2, 37},
            {"table size", cc2 + 2, 2, 126}, {"table formula", cc2 + 42, 2, 11}, {"table count", cc2 + 44, 2, 2},
            {"table value 0", cc2 + 46, 8, Bits(0.0)}, {"table value 1", cc2 + 86, 8, Bits(1.0)},
            // 31-byte name, no conversion, minimum = maximum
            {"Plain next", cn3 + 4, 4, 0}, {"Plain CC", cn3 + 8, 4, 0}, {"Plain start bit", cn3 + 186, 2, 88},
            {"Plain long name", cn3 + 218, 4, 0}, {"Plain range valid", cn3 + 192, 2, 0},
            {"Plain min", cn3 + 194, 8, 0}, {"Plain max", cn3 + 202, 8, 0},
            // unnamed group 2; a unit alone makes a linear CC with P1 0, P2 1
            {"DG2 next", dg2 + 4, 4, dg3}, {"DG2 first CG", dg2 + 8, 4, cg2}, {"DG2 data", dg2 + 16, 4, data2},
            {"CG2 comment", cg2 + 12, 4, 0}, {"CG2 channels", cg2 + 18, 2, 2},
            {"U CC", cn21 + 8, 4, cc21}, {"U float", cn21 + 190, 2, 2},
            {"U P1", cc21 + 46, 8, Bits(0.0)}, {"U P2", cc21 + 54, 8, Bits(1.0)},
            // last group
            {"DG3 next", dg3 + 4, 4, 0}, {"DG3 data", dg3 + 16, 4, data3},
        },
        {
            {"ID file", 0, "MDF     "}, {"ID version", 8, Fixed("3.30", 8)}, {"ID program", 16, Fixed("Trel", 8)},
            {"ID reserved", 30, Zeros(34)},
            {"HD id", 64, "HD"}, {"HD date", 64 + 18, "04:03:2021"}, {"HD time", 64 + 28, "05:06:07"},
            {"HD author, no terminator", 64 + 36, author}, {"HD organisation", 64 + 68, Zeros(32)},
            {"HD project", 64 + 100, Fixed("Proj&<", 32)}, {"HD subject", 64 + 132, Zeros(32)},
            {"HD timer", 64 + 176, Zeros(32)},
            {"DG id", dg1, "DG"}, {"TX name", txName, "TX\x08\x00Grp" + Zeros(1)},
            {"TX time", txTime, "TX\x09\x00time" + Zeros(1)}, {"CG id", cg1, "CG"},
            {"CN id", cn0, "CN"}, {"CN name", cn0 + 26, Fixed("time", 32)}, {"CN description", cn0 + 58, Zeros(128)},
            {"CC id", cc0, "CC"}, {"CC unit", cc0 + 22, Fixed("s", 20)},
            {"Speed name", cn1 + 26, Fixed("Speed", 32)}, {"Speed description", cn1 + 58, Fixed("Msg | Net", 128)},
            {"Speed unit", cc1 + 22, Fixed("km/h", 20)},
            {"State short name", cn2 + 26, std::string(31, 'N') + Zeros(1)},
            {"long TX text", txLong + 4, std::string(32, 'N') + Zeros(1)},
            {"table unit", cc2 + 22, Fixed("-", 20)},
            {"table text 0", cc2 + 54, Fixed("Off", 32)}, {"table text 1", cc2 + 94, Fixed("On", 32)},
            {"Plain name", cn3 + 26, std::string(31, 'P') + Zeros(1)},
            {"U unit", cc21 + 22, Fixed("V", 20)},
        });
  // The records follow their group's blocks unchanged.
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + data1, f.begin() + data1 + 120), groups[0].records);
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + data3, f.end()), groups[2].records);
}

TEST(MdfWriter3, HeaderWithoutStartTimeCarriesTheCurrentUtcTime) {
  const time_t before = time(nullptr);
  MDFFile writer;
  std::vector<GroupToWrite> none;
  const std::vector<uint8_t> f = WriteToMemory(writer, none);
  const time_t after = time(nullptr);
  ASSERT_EQ(f.size(), 272u);
  const uint64_t ns = Le(f, 64 + 164, 8);
  EXPECT_GE(ns, static_cast<uint64_t>(before) * 1000000000ULL);
  EXPECT_LE(ns, static_cast<uint64_t>(after) * 1000000000ULL);
  tm t{};
  const time_t at = static_cast<time_t>(ns / 1000000000ULL);
  gmtime_r(&at, &t);
  char date[48], clock[48];
  std::snprintf(date, sizeof date, "%02d:%02d:%04d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  EXPECT_EQ(BytesAt(f, 64 + 18, 10), date);
  EXPECT_EQ(BytesAt(f, 64 + 28, 8), clock);
  // No group: the first-group link stays 0 instead of pointing past the end.
  EXPECT_EQ(Le(f, 68, 4), 0u);
}

// The start a file was written with is the start it reads back with, to the
// second, whatever time zone reads it: the export writes its records
// relative to that start.
TEST(MdfWriter3, FilesReadBackTheirStartInEveryTimeZone) {
  for (tm start : {Tm(2016, 1, 5, 12, 0, 0), Tm(2024, 7, 1, 23, 59, 59), Tm(2007, 1, 1, 0, 0, 0)}) {
    tm copy = start;
    const double expected = static_cast<double>(timegm(&copy)) - 1167609600.0;
    std::vector<GroupToWrite> groups = ThreeGroups();
    MDFFile writer;
    const std::vector<uint8_t> f = WriteToMemory(writer, groups, MdfHeaderInfo("", "", ""), &start);
    mdffix::TempFile file(f, "start.mdf");
    for (const char* zone : tzfix::kTimeZones) {
      tzfix::ScopedTimeZone tz(zone);
      CMDFFileOp mdf;
      ASSERT_TRUE(mdf.ReadFile(file.c_str()));
      EXPECT_EQ(mdf.GetMeasurementStartTimestamp(), expected) << zone << " " << expected;
    }
  }
}

TEST(MdfWriter3, WriteValueWritesFloatsFor32BitsAndDoublesOtherwise) {
  MemStream out;
  MDFFile writer;
  double v = 1.5;
  writer.WriteValue(&v, 32, out.file());
  writer.WriteValue(&v, 64, out.file());
  writer.WriteValue(&v, 16, out.file());
  const std::vector<uint8_t> f = out.Close();
  ASSERT_EQ(f.size(), 4u + 8u + 8u);
  float first;
  std::memcpy(&first, f.data(), 4);
  EXPECT_EQ(first, 1.5f);
  EXPECT_EQ(F64At(f, 4), 1.5);
  EXPECT_EQ(F64At(f, 12), 1.5);
}

// Texts longer than a TX block can hold are cut so that the block's size
// field stays true; tables longer than a CC block can hold likewise.
TEST(MdfWriter3, OverlongTextsAndTablesAreCutToTheirSizeFields) {
  GroupToWrite g;
  g.name = std::string(70000, 'g');
  g.recordBytes = 8;
  MdfChannelInfo c = Channel(std::string(70000, 'c'), MdfChannelInfo::kUnsigned, 16, 0);
  for (int i = 0; i < 2000; ++i) c.valueTexts[i] = "state " + std::to_string(i);
  g.channels = {c};
  FillRecords(g, 3, 3);
  std::vector<GroupToWrite> groups = {g};
  MDFFile writer;
  std::vector<uint8_t> f;
  const std::string printed = Printed([&] { f = WriteToMemory(writer, groups); });
  EXPECT_NE(printed.find("cut to 1637 entries"), std::string::npos) << printed;

  const uint64_t tx = 272 + 28;
  EXPECT_EQ(Le(f, tx + 2, 2), 65535u);
  EXPECT_EQ(f[tx + 65534], 0);
  const uint64_t txTime = tx + 65535, cg = txTime + 9, cn = cg + 26, txLong = cn + 228;
  EXPECT_EQ(Le(f, 272 + 8, 4), cg);
  EXPECT_EQ(Le(f, cg + 12, 4), tx);
  EXPECT_EQ(Le(f, cn + 218, 4), txLong);
  EXPECT_EQ(Le(f, txLong + 2, 2), 65535u);
  const uint64_t cc = txLong + 65535;
  EXPECT_EQ(Le(f, cn + 8, 4), cc);
  EXPECT_EQ(Le(f, cc + 2, 2), 46u + 40u * 1637u);
  EXPECT_EQ(Le(f, cc + 44, 2), 1637u);
  EXPECT_EQ(Le(f, 272 + 16, 4), cc + 46 + 40 * 1637);

  mdffix::TempFile file(f, "cut.mdf");
  CMDFFileOp mdf;
  ASSERT_TRUE(mdf.ReadFile(file.c_str()));
  CCNBlockOp* read = mdf.GetNextChannel(true);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->GetName(), std::string(65530, 'c'));
  ASSERT_NE(read->GetConversion(), nullptr);
  EXPECT_EQ(read->GetConversion()->GetStates().size(), 1637u);
}

// What the fixed fields of version 3 cannot hold is refused with a line and
// the failed state, and the group's blocks are not written.
TEST(MdfWriter3, GroupsTheFormatCannotHoldAreRefused) {
  struct Case {
    const char* what;
    uint32_t recordBytes;
    uint64_t records;
    uint32_t channels;
    const char* line;
  } cases[] = {
      {"record of 65536 bytes", 65536, 1, 2, "record of 65536 bytes exceeds 65535"},
      {"65536 channels", 8, 1, 65536, "65536 channels exceed 65535"},
      {"2^32 records", 8, uint64_t{1} << 32, 2, "4294967296 records exceed 4294967295"},
      {"data past 4 GiB before another group", 65535, 70000, 2, "passes 4 GiB"},
  };
  for (const Case& c : cases) {
    MemStream out;
    MDFFile writer;
    MdfHeaderInfo header("", "", "");
    writer.WriteHeader(header, 2, nullptr);
    writer.WriteHeaderToFile(out.file());
    SCOPED_TRACE(c.what);
    ExpectRefused(
        writer,
        [&] {
          writer.PrepareDataGroup(c.recordBytes, c.records, c.channels, "name");
          MdfChannelInfo time = Master();
          writer.AddChannelToPreparedGroup(time);
          writer.FlushPreparedGroup(out.file(), false);
          writer.FinishWritingData(out.file());
        },
        c.line);
    EXPECT_EQ(out.Close().size(), 272u) << c.what << ": blocks of a refused group were written";
  }
}

// What the export holds against the format's limits before writing: the
// layout predicted from the groups' shapes is the one written, through every
// block a channel can bring and the cuts of overlong texts and text tables.
TEST(MdfWriter3, LayoutPredictsTheFileWritten) {
  std::vector<GroupToWrite> groups = ThreeGroups();
  GroupToWrite cut;
  cut.name = std::string(70000, 'g');
  cut.recordBytes = 9;
  MdfChannelInfo states = Channel(std::string(70000, 'c'), MdfChannelInfo::kUnsigned, 8, 8);
  for (int i = 0; i < 2000; ++i) states.valueTexts[i] = "state " + std::to_string(i);
  cut.channels = {Master(), states};
  FillRecords(cut, 3, 3);
  groups.push_back(cut);
  for (size_t count = 0; count <= groups.size(); ++count) {
    std::vector<GroupToWrite> some(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(count));
    Mdf3Layout layout;
    for (const GroupToWrite& g : some) {
      layout.AddGroup(g.name.c_str(), g.recordBytes, g.RecordCount());
      for (const MdfChannelInfo& c : g.channels) layout.AddChannel(c);
    }
    MDFFile writer;
    std::vector<uint8_t> f;
    Printed([&] { f = WriteToMemory(writer, some); });  // the cut table says so
    EXPECT_EQ(layout.Size(), f.size()) << count << " groups";
    uint64_t lastData = 272;
    for (uint64_t dg = Le(f, 64 + 4, 4); dg != 0; dg = Le(f, dg + 4, 4)) lastData = Le(f, dg + 16, 4);
    EXPECT_EQ(layout.LastDataOffset(), lastData) << count << " groups";
  }
}

TEST(MdfWriter3, ChannelsAndGroupCountsTheFormatCannotHoldAreRefused) {
  {
    MDFFile writer;
    writer.PrepareDataGroup(8, 1, 2, nullptr);
    MdfChannelInfo past = Channel("past", MdfChannelInfo::kUnsigned, 32, 6);
    ExpectRefused(writer, [&] { writer.AddChannelToPreparedGroup(past); }, "channel past ends past its record");
  }
  {
    MDFFile writer;
    writer.PrepareDataGroup(1, 1, 65535, nullptr);
    MdfChannelInfo bit = Channel("b", MdfChannelInfo::kUnsigned, 1, 0);
    for (int i = 0; i < 65535; ++i) writer.AddChannelToPreparedGroup(bit);
    EXPECT_FALSE(writer.Failed());
    ExpectRefused(writer, [&] { writer.AddChannelToPreparedGroup(bit); }, "more than 65535 channels");
  }
  {
    MDFFile writer;
    MdfHeaderInfo header("", "", "");
    ExpectRefused(writer, [&] { writer.WriteHeader(header, 65536, nullptr); }, "more than 65535 data groups");
  }
  // A channel or a flush without a prepared group, in either version.
  auto make = [](int version) -> std::unique_ptr<MDFFile> {
    if (version == 3) return std::make_unique<MDFFile>();
    return std::make_unique<MDFFile_V4>();
  };
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    std::unique_ptr<MDFFile> adding = make(version);
    MdfChannelInfo time = Master();
    ExpectRefused(*adding, [&] { adding->AddChannelToPreparedGroup(time); }, "channel without a prepared group");
    std::unique_ptr<MDFFile> flushing = make(version);
    MemStream out;
    ExpectRefused(*flushing, [&] { flushing->FlushPreparedGroup(out.file(), true); },
                  "group flush without a prepared group");
  }
}

// The header's place in the calling protocol, in either version: writing it
// or the kept groups before it was laid out, and a group after a header that
// declared none (the file would not reach it), are refused, and nothing but
// the header is written.
TEST(MdfWriter3, HeaderProtocolViolationsAreRefused) {
  auto make = [](int version) -> std::unique_ptr<MDFFile> {
    if (version == 3) return std::make_unique<MDFFile>();
    return std::make_unique<MDFFile_V4>();
  };
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    {
      std::unique_ptr<MDFFile> writer = make(version);
      MemStream out;
      ExpectRefused(*writer, [&] { writer->WriteHeaderToFile(out.file()); },
                    "header written before the header was laid out");
      EXPECT_EQ(out.Close().size(), 0u);
    }
    {
      std::unique_ptr<MDFFile> writer = make(version);
      ASSERT_NE(writer->AddChannelGroup(1, "kept"), nullptr);
      char* buffer = nullptr;
      size_t size = 0;
      FILE* file = open_memstream(&buffer, &size);
      ExpectRefused(*writer, [&] { writer->FlushDataGroups(file); }, "groups written before the header was laid out");
      EXPECT_EQ(size, 0u);  // the stream is closed, as a flush of the kept groups would
      std::free(buffer);
    }
    {
      std::unique_ptr<MDFFile> writer = make(version);
      MemStream out;
      MdfHeaderInfo header("", "", "");
      writer->WriteHeader(header, 0, nullptr);
      writer->WriteHeaderToFile(out.file());
      EXPECT_FALSE(writer->Failed());
      const long headerSize = std::ftell(out.file());
      ExpectRefused(
          *writer,
          [&] {
            writer->PrepareDataGroup(8, 1, 1, "late");
            MdfChannelInfo time = Master();
            writer->AddChannelToPreparedGroup(time);
            writer->FlushPreparedGroup(out.file(), true);
            writer->FinishWritingData(out.file());
          },
          "the header declared no data groups");
      EXPECT_EQ(writer->AddChannelGroup(1, "kept"), nullptr);
      EXPECT_EQ(static_cast<long>(out.Close().size()), headerSize);
    }
  }
}

TEST(MdfWriter3, AFullDiskLeavesTheWriterFailed) {
  FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  std::vector<GroupToWrite> groups = ThreeGroups();
  MDFFile writer;
  Drive(writer, full, groups);
  EXPECT_TRUE(writer.Failed());
  std::fclose(full);
}

// Destroying a version 4 writer through the interface runs the destructors
// of the derived classes (and the sanitizer build sees nothing leak).
// The sanitizer build stops a null buffer handed to the writers' write
// helper, even for 0 bytes: fwrite is declared to take none, and a GCC
// sanitizer build aborts on it, where clang's knows nothing of fwrite's
// contract.
TEST(MdfWriter3, ANullBufferToTheWriteHelperStopsTheSanitizerBuild) {
#ifdef TLB_SANITIZE_BUILD
  const std::vector<uint8_t> nothing;
  EXPECT_DEATH(
      {
        FILE* sink = std::fopen("/dev/null", "wb");
        MdfWriteState state;
        state.Put(sink, nothing.data(), nothing.size());
        std::fclose(sink);
      },
      "null pointer passed as argument");
#else
  GTEST_SKIP() << "only the sanitizer build checks nonnull arguments";
#endif
}

TEST(MdfWriter3, AWriterIsDestroyedThroughTheInterface) {
  struct Probe : MDFFile_V4 {
    explicit Probe(bool& destroyed) : m_destroyed(destroyed) {}
    ~Probe() override { m_destroyed = true; }
    bool& m_destroyed;
  };
  bool destroyed = false;
  std::unique_ptr<MDFFile> writer = std::make_unique<Probe>(destroyed);
  writer->AddChannelGroup(1, "kept");
  writer->PrepareDataGroup(8, 1, 1, "prepared");
  EXPECT_EQ(writer->GetMdfVersion(), 4);
  writer.reset();
  EXPECT_TRUE(destroyed);
}

// Integer and float channels of 8 to 64 bits, linear and text-table
// conversions, long names and comments, and channels past byte 8192 (placed
// by the additional byte offset) read back as written.
TEST(MdfWriter3, FilesReadBackThroughTheReader) {
  GroupToWrite g1;
  g1.name = "Engine";
  g1.recordBytes = 35;
  MdfChannelInfo u8 = Channel("u8", MdfChannelInfo::kUnsigned, 8, 8);
  u8.factor = 0.5;
  u8.offset = -2.0;
  u8.unit = "rpm";
  u8.comment = "Engine | CAN1";
  MdfChannelInfo i16 = Channel("i16 with a name longer than thirty-one bytes", MdfChannelInfo::kSigned, 16, 9);
  i16.valueTexts = {{-1.0, "back"}, {0.0, "stop"}, {1.0, std::string(40, 'f')}};
  i16.comment = std::string(200, 'c');
  MdfChannelInfo u32 = Channel("u32", MdfChannelInfo::kUnsigned, 32, 11);
  u32.bigEndian = 1;  // version 3 writes every channel little-endian
  MdfChannelInfo i64 = Channel("i64", MdfChannelInfo::kSigned, 64, 15);
  i64.offset = 10.0;
  MdfChannelInfo f32 = Channel("f32", MdfChannelInfo::kFloat, 32, 23);
  MdfChannelInfo f64 = Channel("f64", MdfChannelInfo::kDouble, 64, 27);
  f64.unit = "m";
  g1.channels = {Master(), u8, i16, u32, i64, f32, f64};
  FillRecords(g1, 50, 3);

  GroupToWrite g2;
  g2.recordBytes = 8208;
  MdfChannelInfo far32 = Channel("far32", MdfChannelInfo::kUnsigned, 32, 8192);
  MdfChannelInfo farBits = Channel("farBits", MdfChannelInfo::kUnsigned, 12, 8196);
  farBits.bitOffset = 3;
  MdfChannelInfo farDouble = Channel("farDouble", MdfChannelInfo::kDouble, 64, 8200);
  g2.channels = {Master(32), far32, farBits, farDouble};
  FillRecords(g2, 7, 3);

  GroupToWrite g3;
  g3.name = "Many";
  g3.recordBytes = 10;
  MdfChannelInfo u16 = Channel("u16", MdfChannelInfo::kUnsigned, 16, 8);
  g3.channels = {Master(), u16};
  FillRecords(g3, 3000, 3);

  std::vector<GroupToWrite> groups = {g1, g2, g3};
  MDFFile writer;
  const std::vector<uint8_t> f = WriteToMemory(writer, groups, MdfHeaderInfo("p", "v", "a"));
  ExpectReadBack(f, groups, 3, "readback3.mdf");
}

}  // namespace
