// The real MDF files written by other tools (see SOURCES.md beside them):
// each opens, its channels can be walked and every record of every group can
// be read; counts match SOURCES.md and values match what the generated files'
// JSON summaries and the files' sister copies say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestData.h"
#include "TimeZone.h"
#include "foundation/jsonxx.h"
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/DGBlockOp.h"
#include "mdf/HDBlockOp.h"
#include "mdf/IDBlockOp.h"
#include "mdf/MDFFileOp.h"

namespace fs = std::filesystem;

namespace {

struct SourceRow {
  int dataGroups = 0, channelGroups = 0, channels = 0;
  uint64_t cycles = 0;
  int groupsWithoutData = 0;
};

// The table of SOURCES.md: file -> structure counts.
std::map<std::string, SourceRow> ReadSources() {
  std::map<std::string, SourceRow> rows;
  std::ifstream in(tlbtest::TestDataDir() + "/SOURCES.md");
  const std::regex row(R"(^\| `([^`]+)` \|.*\| (\d+) DG / (\d+) CG / (\d+) CN, (\d+) (cycles|records)([^|]*)\|)");
  const std::regex noData(R"((\d+) DG without data)");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    SourceRow r;
    r.dataGroups = std::stoi(m[2]);
    r.channelGroups = std::stoi(m[3]);
    r.channels = std::stoi(m[4]);
    r.cycles = std::stoull(m[5]);
    const std::string rest = m[7];
    std::smatch n;
    if (std::regex_search(rest, n, noData)) r.groupsWithoutData = std::stoi(n[1]);
    rows[m[1]] = r;
  }
  return rows;
}

std::vector<std::string> SampleFiles() {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(tlbtest::TestDataDir())) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (entry.is_regular_file() && (ext == ".mdf" || ext == ".mf4")) {
      files.push_back(fs::relative(entry.path(), tlbtest::TestDataDir()).string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string PathOf(const std::string& relative) { return tlbtest::TestDataDir() + "/" + relative; }

const char* Pointer(const CCNBlockOp* c, const std::vector<char>& record) {
  return record.data() + c->GetByteOffset() + c->GetStartBit() / 8;
}

// Physical values of every channel of the file by name (time channels named
// "<name>#<group>"), read through every record of every group.
std::map<std::string, std::vector<double>> ReadByName(const std::string& relative) {
  std::map<std::string, std::vector<double>> values;
  CMDFFileOp mdf;
  EXPECT_TRUE(mdf.ReadFile(PathOf(relative).c_str())) << relative;
  int index = 0;
  for (CDGBlockOp* dg = mdf.GetIDBlock() ? mdf.GetIDBlock()->GetHeader()->GetFirstDG() : nullptr;
       dg != nullptr; dg = dg->GetNexDG(), ++index) {
    CCGBlockOp* group = dg->GetFirstCG();
    if (group == nullptr) continue;
    std::vector<char> record(group->GetDataRecordSize());
    for (uint64_t i = 0; i < group->GetRecordCount(); ++i) {
      if (!group->ReadRecord(record.data(), i)) {
        ADD_FAILURE() << relative << ": record " << i << " of group " << index;
        break;
      }
      for (CCNBlockOp* c = group->GetFirstCN(); c != nullptr; c = c->GetNextCN()) {
        const std::string key = c->GetName() + (c->IsTimeChannel() ? "#" + std::to_string(index) : "");
        values[key].push_back(c->getValue(Pointer(c, record)));
      }
    }
  }
  return values;
}

}  // namespace

TEST(MdfRealFiles, EveryFileOpensAndEveryRecordReads) {
  TLB_REQUIRE_TESTDATA();
  const std::map<std::string, SourceRow> sources = ReadSources();
  ASSERT_GE(sources.size(), 60u) << "SOURCES.md table not understood";
  const std::vector<std::string> files = SampleFiles();
  for (const auto& [name, row] : sources) {
    EXPECT_TRUE(std::find(files.begin(), files.end(), name) != files.end()) << "missing: " << name;
  }

  for (const std::string& relative : files) {
    SCOPED_TRACE(relative);
    CMDFFileOp mdf;
    ASSERT_TRUE(mdf.ReadFile(PathOf(relative).c_str()));
    int dataGroups = 0, channelGroups = 0;
    uint64_t cycles = 0;
    size_t channels = 0;
    for (CDGBlockOp* dg = mdf.GetIDBlock()->GetHeader()->GetFirstDG(); dg != nullptr;
         dg = dg->GetNexDG()) {
      ++dataGroups;
      for (CCGBlockOp* group = dg->GetFirstCG(); group != nullptr; group = group->GetNextCG()) {
        ++channelGroups;
        cycles += group->GetRecordCount();
        // Every file here is sorted and uncompressed: every record must read.
        ASSERT_TRUE(group->CanReadRecords());
        std::vector<char> record(group->GetDataRecordSize());
        uint64_t read = 0;
        for (uint64_t i = 0; i < group->GetRecordCount(); ++i) {
          if (!group->ReadRecord(record.data(), i)) break;
          ++read;
          for (CCNBlockOp* c = group->GetFirstCN(); c != nullptr; c = c->GetNextCN()) {
            ASSERT_TRUE(c->FitsInRecord()) << c->GetName();
            (void)c->getValue(Pointer(c, record));
          }
        }
        EXPECT_EQ(read, group->GetRecordCount()) << "data group " << dataGroups;
      }
    }
    for (CCNBlockOp* c = mdf.GetNextChannel(true); c != nullptr; c = mdf.GetNextChannel(false)) {
      ++channels;
    }

    const auto it = sources.find(relative);
    if (it == sources.end()) {
      // Only the generated files lack a row; they have a JSON summary instead.
      EXPECT_TRUE(fs::exists(fs::path(PathOf(relative)).replace_extension(".json")));
      continue;
    }
    const SourceRow& row = it->second;
    EXPECT_EQ(dataGroups, row.dataGroups);
    EXPECT_EQ(cycles, row.cycles);
    if (row.groupsWithoutData == 0) {
      EXPECT_EQ(channelGroups, row.channelGroups);
      EXPECT_EQ(channels, static_cast<size_t>(row.channels));
    } else {
      // A data group without data contributes neither channel groups nor channels.
      EXPECT_LT(channelGroups, row.channelGroups);
      EXPECT_LT(channels, static_cast<size_t>(row.channels));
    }
  }
}

// The generated files come with a JSON summary of every channel (as another
// reader read them): record counts, first, last, minimum and maximum of the
// raw and the physical values. Their bit fields cross byte boundaries, are
// signed, and are one bit wide.
TEST(MdfRealFiles, GeneratedBitFieldsMatchTheirSummaries) {
  TLB_REQUIRE_TESTDATA();
  for (const char* file : {"generated/v330_bitfields.mdf", "generated/v410_bitfields.mf4"}) {
    SCOPED_TRACE(file);
    std::ifstream in(fs::path(PathOf(file)).replace_extension(".json"));
    std::stringstream text;
    text << in.rdbuf();
    jsonxx::Object summary;
    ASSERT_TRUE(summary.parse(text.str()));
    ASSERT_TRUE(summary.has<jsonxx::Array>("channels"));
    const jsonxx::Array& expected = summary.get<jsonxx::Array>("channels");

    CMDFFileOp mdf;
    ASSERT_TRUE(mdf.ReadFile(PathOf(file).c_str()));
    std::map<std::string, CCNBlockOp*> byName;
    for (CCNBlockOp* c = mdf.GetNextChannel(true); c != nullptr; c = mdf.GetNextChannel(false)) {
      byName[c->GetName()] = c;
    }
    ASSERT_EQ(byName.size(), expected.size() + 1);  // and the time channel

    for (size_t i = 0; i < expected.size(); ++i) {
      const jsonxx::Object& e = expected.get<jsonxx::Object>(static_cast<unsigned>(i));
      const std::string name = e.get<jsonxx::String>("name");
      SCOPED_TRACE(name);
      ASSERT_EQ(byName.count(name), 1u);
      CCNBlockOp* c = byName[name];
      CCGBlockOp* group = c->GetChannelGroup();
      ASSERT_EQ(group->GetRecordCount(), static_cast<uint64_t>(e.get<jsonxx::Number>("samples")));
      std::vector<double> phys, raw;
      std::vector<char> record(group->GetDataRecordSize());
      for (uint64_t r = 0; r < group->GetRecordCount(); ++r) {
        ASSERT_TRUE(group->ReadRecord(record.data(), r));
        phys.push_back(c->getValue(Pointer(c, record)));
        raw.push_back(static_cast<double>(c->GetInteger(Pointer(c, record))));
      }
      auto number = [&](const char* key) { return static_cast<double>(e.get<jsonxx::Number>(key)); };
      EXPECT_NEAR(phys.front(), number("first"), 1e-9);
      EXPECT_NEAR(phys.back(), number("last"), 1e-9);
      EXPECT_NEAR(*std::min_element(phys.begin(), phys.end()), number("min"), 1e-9);
      EXPECT_NEAR(*std::max_element(phys.begin(), phys.end()), number("max"), 1e-9);
      EXPECT_EQ(raw.front(), number("raw_first"));
      EXPECT_EQ(raw.back(), number("raw_last"));
      EXPECT_EQ(*std::min_element(raw.begin(), raw.end()), number("raw_min"));
      EXPECT_EQ(*std::max_element(raw.begin(), raw.end()), number("raw_max"));
    }
  }
}

// Sister files hold the same measurement written another way: the "unsorted"
// ones with a record ID byte before every record, the test_meas ones in
// several versions. Every channel must read the same values in each.
TEST(MdfRealFiles, SisterFilesReadTheSameValues) {
  TLB_REQUIRE_TESTDATA();
  const std::pair<const char*, const char*> pairs[] = {
      {"asammdf/ASAP2_Demo_V161_3.30.mdf", "asammdf/ASAP2_Demo_V161_3.30_unsorted.mdf"},
      {"asammdf/ASAP2_Demo_V161_4.00.mf4", "asammdf/ASAP2_Demo_V161_unsorted.mf4"},
      {"asammdf/test_meas_3.00.mdf", "asammdf/test_meas_3.10.mdf"},
      {"asammdf/test_meas_3.00.mdf", "asammdf/test_meas_3.20.mdf"},
      {"asammdf/test_meas_3.00.mdf", "asammdf/test_meas_4.00.mf4"},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(std::string(first) + " / " + second);
    const auto a = ReadByName(first);
    const auto b = ReadByName(second);
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, values] : a) {
      ASSERT_EQ(b.count(name), 1u) << name;
      EXPECT_EQ(values, b.at(name)) << name;
    }
  }
}

// The same measurements as version 3.20 and 3.30 files and as version 4
// files start at the same instant, whichever time zone reads them: the 3.20
// stamps count local time beside their UTC offset (1 and 2 hours), and the
// writers' date and time texts are their local wall clock (10:17:37 for a
// start at 08:17:37.9 UTC). Versions 3.00 and 3.10 hold no stamp.
TEST(MdfRealFiles, Version3StartsAgreeWithTheirVersion4CopiesInEveryTimeZone) {
  TLB_REQUIRE_TESTDATA();
  const std::pair<const char*, const char*> pairs[] = {
      {"asammdf/ASAP2_Demo_V161_3.20.mdf", "asammdf/ASAP2_Demo_V161_4.10.mf4"},
      {"asammdf/ASAP2_Demo_V161_3.30.mdf", "asammdf/ASAP2_Demo_V161_4.10.mf4"},
      {"asammdf/ASAP2_Demo_V161_3.30_unsorted.mdf", "asammdf/ASAP2_Demo_V161_4.00.mf4"},
      {"asammdf/test_meas_3.20.mdf", "asammdf/test_meas_4.00.mf4"},
  };
  auto startOf = [](const char* name) {
    CMDFFileOp mdf;
    EXPECT_TRUE(mdf.ReadFile((tlbtest::TestDataDir() + "/" + name).c_str())) << name;
    return mdf.GetMeasurementStartTimestamp();
  };
  for (const char* zone : tzfix::kTimeZones) {
    tzfix::ScopedTimeZone tz(zone);
    for (const auto& [v3, v4] : pairs) {
      SCOPED_TRACE(std::string(zone) + ": " + v3);
      EXPECT_NEAR(startOf(v3), startOf(v4), 1e-6);
    }
  }
  // 2013-04-19 08:17:37.905877 UTC.
  EXPECT_NEAR(startOf("asammdf/ASAP2_Demo_V161_3.20.mdf"), 1366359457.905877 - 1167609600.0, 1e-6);
}

TEST(MdfRealFiles, KnownValuesOfParticularFiles) {
  TLB_REQUIRE_TESTDATA();
  // Version 3.20 long names come from the long-name TX block, beyond the 32
  // characters of the short name.
  {
    const auto values = ReadByName("asammdf/ASAP2_Demo_V161_3.20.mdf");
    EXPECT_EQ(values.count("ASAM.M.SCALAR.UBYTE.VTAB_RANGE_NO_DEFAULT_VALUE"), 1u);
    EXPECT_EQ(values.size(), 29u);
  }
  // One data group of the 4.11 ASAP2 demo is spread over a DL list of 3 DT
  // blocks; every group's time runs forward through the block boundaries.
  {
    const auto values = ReadByName("asammdf/ASAP2_Demo_V171.mf4");
    int timeChannels = 0;
    for (const auto& [name, series] : values) {
      if (name.find('#') == std::string::npos) continue;
      ++timeChannels;
      EXPECT_TRUE(std::is_sorted(series.begin(), series.end())) << name;
    }
    EXPECT_EQ(timeChannels, 7);
  }
  // A range-to-value table on a float channel: ranges share their bounds,
  // and a raw value on a bound belongs to the range above it; 14.0 is the
  // last range's upper bound and takes the default. Raw values run from -15.
  {
    const auto values =
        ReadByName("asam-examples/conversion/lookup_conversion/Vector_ValueRange2ValueConversion.mf4");
    ASSERT_EQ(values.count("Data channel"), 1u);
    const std::vector<double>& data = values.at("Data channel");
    ASSERT_EQ(data.size(), 30u);
    EXPECT_EQ(data[15 - 7], 0.0);   // raw -7
    EXPECT_EQ(data[15 - 8], -1.0);  // raw -8
    EXPECT_EQ(data[15 + 14], -1.0); // raw 14
    EXPECT_EQ(data[15 + 13], 9.0);  // raw 13
  }
  // Integer types in both byte orders: Vector's big-endian counters hold the
  // same values as their little-endian twins, record for record.
  {
    const auto values = ReadByName("asam-examples/datatypes/integer_types/Vector_IntegerTypes.MF4");
    for (const char* twin : {"UINT64", "INT64", "UINT32", "UINT16", "INT16"}) {
      const std::string le = std::string("Counter_") + twin + "_LE";
      const std::string be = std::string("Counter_") + twin + "_BE";
      ASSERT_EQ(values.count(le), 1u) << le;
      ASSERT_EQ(values.count(be), 1u) << be;
      EXPECT_EQ(values.at(le), values.at(be)) << twin;
      EXPECT_EQ(values.at(le).size(), 201u);
    }
    EXPECT_EQ(values.at("Counter_INT16_LE").back(), -100.0);
    EXPECT_EQ(values.at("Counter_UINT8").back(), 200.0);
  }
}
