// Files of both MDF writers become signal databases that read back record by
// record with the values written.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "MdfFixture.h"
#include "TimeZone.h"
#include "tests/mdf/WriterTestUtil.h"
#include "interface/MDF2DB.h"
#include "mdf/MDFFile.h"
#include "mdf/MDFFile_V4.h"
#include "tests/seqread/SeqReadHelpers.h"

namespace {

TEST(WrittenMdfToDatabase, ValuesReadBackThroughSequentialReading) {
  for (int version : {3, 4}) {
    SCOPED_TRACE(version);
    // The message and network come from the group's first channel, as the
    // export writes them.
    const std::string message = "Engine | CAN1";
    // The 16-byte record holds time as a double at byte 0, Speed as 16 bits at byte 8, Gear as 8
    // bits at byte 10 and Temp as a float at byte 12, matching the Put calls below.
    MdfChannelInfo time = wtest::Master();
    MdfChannelInfo speed = wtest::Channel("Speed", MdfChannelInfo::kSigned, 16, 8);
    speed.factor = 0.5;
    speed.offset = 1.0;
    speed.unit = "km/h";
    MdfChannelInfo gear = wtest::Channel("Gear", MdfChannelInfo::kUnsigned, 8, 10);
    gear.valueTexts = {{0.0, "N"}, {1.0, "D"}};
    MdfChannelInfo temp = wtest::Channel("Temp", MdfChannelInfo::kFloat, 32, 12);
    // Every channel carries "Engine | CAN1", so the scripted lookups below find all three signals
    // under message Engine on network CAN1.
    for (MdfChannelInfo* c : {&time, &speed, &gear, &temp}) c->comment = message;
    std::vector<MdfChannelInfo*> channels = {&time, &speed, &gear, &temp};

    const int records = 6;
    std::vector<std::vector<double>> expected;  // per record: time, speed, gear, temp
    std::vector<uint8_t> data;
    for (int r = 0; r < records; ++r) {
      std::vector<uint8_t> record(16, 0);
      const double t = 0.25 * r;
      // The raw Speed runs from -250 to 250; for example, r = 0 gives raw -250, which reads back
      // as 0.5 * -250 + 1 = -124.
      const int16_t raw = static_cast<int16_t>(r * 100 - 250);
      const float celsius = 20.5f + static_cast<float>(r);
      mdffix::PutF64(record, 0, t);
      mdffix::PutBits(record, 8, 0, 16, static_cast<uint16_t>(raw));
      // Gear alternates 0 and 1, and the database is expected to hold these numbers, not the texts
      // N and D.
      mdffix::PutBits(record, 10, 0, 8, static_cast<uint64_t>(r % 2));
      mdffix::PutF32(record, 12, celsius);
      data.insert(data.end(), record.begin(), record.end());
      expected.push_back({t, 0.5 * raw + 1.0, static_cast<double>(r % 2), celsius});
    }

    char dir[] = "/tmp/tlb_writer_convert_XXXXXX";
    // mkdtemp rewrites the XXXXXX in dir in place, so the paths below use the created directory.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string mdfPath = std::string(dir) + (version == 3 ? "/out.mdf" : "/out.mf4");
    const std::string dbPath = std::string(dir) + "/out.db";
    {
      // The writer lives only in this block, so it is gone before CreateDatabase reads the file.
      std::unique_ptr<MDFFile> writer;
      if (version == 3) {
        writer = std::make_unique<MDFFile>();
      } else {
        writer = std::make_unique<MDFFile_V4>();
      }
      FILE* file = std::fopen(mdfPath.c_str(), "wb");
      ASSERT_NE(file, nullptr);
      tm start = tzfix::Tm(2020, 6, 15, 12);
      MdfHeaderInfo header("Project", "Vehicle", "Author");
      writer->WriteHeader(header, 1, &start);
      writer->WriteHeaderToFile(file);
      // The 16, records and 4 passed here agree with the record size, the six records and the four
      // channels added next.
      writer->PrepareDataGroup(16, records, 4, "Engine");
      for (MdfChannelInfo* c : channels) writer->AddChannelToPreparedGroup(*c);
      writer->FlushPreparedGroup(file, true);
      for (int r = 0; r < records; ++r) writer->WriteRecord(data.data() + 16 * r, 16, file);
      writer->FinishWritingData(file);
      EXPECT_FALSE(writer->Failed());
      ASSERT_EQ(std::fclose(file), 0);
    }
    // CreateDatabase returns 1 on success.
    ASSERT_EQ(CreateDatabase(mdfPath.c_str(), dbPath.c_str()), 1);

    // 2020-06-15 12:00:00 UTC in seconds since 2007-01-01.
    const double start = 1592222400.0 - 1167609600.0;
    {
      tlbtest::OpenedFile opened(dbPath, tlbtest::Script({{"Speed", "Engine", "CAN1"},
                                                          {"Gear", "Engine", "CAN1"},
                                                          {"Temp", "Engine", "CAN1"}}));
      ASSERT_TRUE(opened.ok());
      // The opening result is the file start, 424612800 seconds after 2007-01-01.
      EXPECT_EQ(opened.result, start);
      // The count covers only the three scripted signals; time is not among them.
      ASSERT_EQ(opened.count, 3);
      // Opening delivers the first record; each step the next one.
      for (int r = 0; r < records; ++r) {
        const double t = r == 0 ? opened.timeStamps[0] : GetNextRecord(opened.values, opened.count);
        EXPECT_DOUBLE_EQ(t, start + expected[r][0]) << "record " << r;
        for (int k = 0; k < 3; ++k) {
          // Exact comparison holds because every expected value is exact in a double.
          EXPECT_EQ(opened.values[k], expected[r][k + 1]) << "record " << r << " channel " << k;
        }
      }
      // After the last record, GetNextRecord returns the largest double as its end marker.
      EXPECT_EQ(GetNextRecord(opened.values, opened.count), 1.7976931348623157e308);
    }
    std::remove(dbPath.c_str());
    std::remove(mdfPath.c_str());
    // rmdir only removes an empty directory, so both files are removed first.
    rmdir(dir);
  }
}

}  // namespace
