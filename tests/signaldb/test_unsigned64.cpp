// Unsigned 64-bit channels with values of 2^63 and above, through every
// reader of a converted file: the data table in plain SQL, the exact value
// read back from it, the Channels statistics, the statistics document and the
// sequential cursor. Each file variant (both MDF versions, both byte orders)
// holds the same values; a signed 64-bit channel beside them must stay signed.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ConvertTestUtil.h"
#include "MdfFixture.h"
#include "SignalDbFixture.h"
#include "foundation/CppSQLite3U.h"
#include "foundation/LibUtils.h"
#include "foundation/jsonxx.h"
#include "interface/MDF2DB.h"
#include "interface/ZELDataFileInterface.h"
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/MDFFileOp.h"

using namespace mdffix;
using tlbtest::Cell;

namespace {

constexpr uint64_t kTwo63 = uint64_t{1} << 63;
// Record by record. 2^63 + 1029 lies just above the midpoint between two
// doubles: only an exact reading of its digits rounds it up.
const uint64_t kUnsigned[] = {kTwo63, UINT64_MAX, kTwo63 - 1, kTwo63 + 1029};
const int64_t kSigned[] = {-1, INT64_MIN, INT64_MAX, 0};
constexpr size_t kRecords = 4;

struct Variant {
  const char* name;
  int version;
  bool bigEndian;
};
void PrintTo(const Variant& v, std::ostream* out) { *out << v.name; }
const Variant kVariants[] = {
    {"MDF 3 little-endian", 3, false},
    {"MDF 3 big-endian", 3, true},
    {"MDF 4 little-endian", 4, false},
    {"MDF 4 big-endian", 4, true},
};

// Record layout (33 bytes): t double at 0, "U64" at 8, "I64" at 16,
// "U64 field" 64 bits from bit 4 of byte 24 (nine bytes, to 32), and
// "U64 scaled" at 8 as well, through an identity rational conversion, so
// that its physical value comes from the same bits.
constexpr uint32_t kRecordSize = 33;

File MakeFile(const Variant& v) {
  // Version 3 types follow the file's byte order; version 4 names it.
  const uint16_t unsignedType = v.version == 3 ? 0 : (v.bigEndian ? 1 : 0);
  const uint16_t signedType = v.version == 3 ? 1 : (v.bigEndian ? 3 : 2);
  const uint16_t doubleType = v.version == 3 ? 3 : (v.bigEndian ? 5 : 4);
  Channel t = Ch("t", doubleType, 64, 0);
  t.isTime = true;
  Channel field = Ch("U64 field", unsignedType, 64, 24);
  field.startBit = 4;
  const CcWriter identity = v.version == 3 ? Cc3(9, {0, 1, 0, 0, 0, 1}) : Cc4(2, {0, 1, 0, 0, 0, 1});
  const std::vector<Channel> channels = {t, Ch("U64", unsignedType, 64, 8), Ch("I64", signedType, 64, 16), field,
                                         WithConversion(Ch("U64 scaled", unsignedType, 64, 8), identity)};
  std::vector<uint8_t> data;
  for (size_t r = 0; r < kRecords; ++r) {
    std::vector<uint8_t> rec(kRecordSize, 0);
    PutF64(rec, 0, 0.5 * static_cast<double>(r), v.bigEndian);
    PutBits(rec, 8, 0, 64, kUnsigned[r], v.bigEndian);
    PutBits(rec, 16, 0, 64, static_cast<uint64_t>(kSigned[r]), v.bigEndian);
    PutBits(rec, 24, 4, 64, kUnsigned[r], v.bigEndian);
    rec.resize(kRecordSize);
    data.insert(data.end(), rec.begin(), rec.end());
  }
  File f = SingleGroupFile(v.version, channels, kRecordSize, data, -1, !(v.version == 3 && v.bigEndian));
  if (v.version == 4) f.startTimeNs = kFile4StartNs;
  return f;
}

// How a value of kUnsigned is stored: an INTEGER up to INT64_MAX, else
// 20 zero-padded digits.
Cell Stored(uint64_t value) {
  if (value <= static_cast<uint64_t>(INT64_MAX)) return Cell(static_cast<long long>(value));
  std::string digits = std::to_string(value);
  return Cell(std::string(20 - digits.size(), '0') + digits);
}

// The exact mean and population deviation of kUnsigned, in long double.
void ExactMoments(long double& mean, long double& deviation) {
  long double sum = 0;
  for (uint64_t v : kUnsigned) sum += static_cast<long double>(v);
  mean = sum / kRecords;
  long double squares = 0;
  for (uint64_t v : kUnsigned) squares += (static_cast<long double>(v) - mean) * (static_cast<long double>(v) - mean);
  deviation = std::sqrt(squares / kRecords);
}

class Unsigned64 : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    mdf = WriteMdf(MakeFile(GetParam()), dir.File("u64.mdf"));
    db = dir.File("u64.db");
  }
  tlbtest::TempDir dir;
  std::string mdf;
  std::string db;
};

TEST_P(Unsigned64, DatabaseHoldsTheUnsignedValues) {
  ASSERT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1);

  // The unsigned columns have no declared type, so their text stays text.
  EXPECT_EQ(tlbtest::Value(db, "SELECT sql FROM sqlite_master WHERE name = 'MessageData0001'"),
            Cell("CREATE TABLE MessageData0001 (TIME_VAL DOUBLE, Signal1, Signal2 INTEGER, Signal3, Signal4 DOUBLE)"));
  tlbtest::Table want;
  for (size_t r = 0; r < kRecords; ++r) {
    want.push_back({Stored(kUnsigned[r]), Cell(static_cast<long long>(kSigned[r])), Stored(kUnsigned[r]),
                    Cell(static_cast<double>(kUnsigned[r]))});
  }
  EXPECT_EQ(tlbtest::Rows(db, "SELECT Signal1, Signal2, Signal3, Signal4 FROM MessageData0001"), want);

  // Plain SQL orders and reads them as unsigned numbers.
  EXPECT_EQ(tlbtest::Rows(db, "SELECT MIN(Signal1), MAX(Signal1), CAST(MAX(Signal3) AS REAL) FROM MessageData0001"),
            (tlbtest::Table{{Stored(kTwo63 - 1), Stored(UINT64_MAX), Cell(18446744073709551616.0)}}));
  EXPECT_EQ(tlbtest::Rows(db, "SELECT Signal1 FROM MessageData0001 ORDER BY Signal1"),
            (tlbtest::Table{{Stored(kTwo63 - 1)}, {Stored(kTwo63)}, {Stored(kTwo63 + 1029)}, {Stored(UINT64_MAX)}}));

  // Every cell gives back its exact 64 bits.
  CppSQLite3DB connection;
  connection.open(widestring(db.c_str()).c_str());
  CppSQLite3Query rows = connection.execQuery(L"SELECT Signal1, Signal3 FROM MessageData0001");
  for (size_t r = 0; r < kRecords; ++r, rows.nextRow()) {
    ASSERT_FALSE(rows.eof());
    for (int column : {0, 1}) {
      uint64_t value = 0;
      EXPECT_TRUE(rows.getUInt64Field(column, value)) << r;
      EXPECT_EQ(value, kUnsigned[r]) << "record " << r << ", column " << column;
    }
  }
  EXPECT_TRUE(rows.eof());

  // Extremes over the unsigned values (2^63 - 1 and 2^63 are the same
  // double), and DataType 0 with BitLength 64 tells the columns apart.
  long double mean, deviation;
  ExactMoments(mean, deviation);
  const tlbtest::Table channels =
      tlbtest::Rows(db, "SELECT Name, DataType, BitLength, MinVal, MaxVal, AvgVal, StdDev FROM Channels "
                        "WHERE ID > 0 ORDER BY ID");
  ASSERT_EQ(channels.size(), 4u);
  for (size_t i : {0, 2, 3}) {
    const tlbtest::Row& row = channels[i];
    SCOPED_TRACE(row[0].t);
    EXPECT_EQ(row[1], Cell(0));
    EXPECT_EQ(row[2], Cell(64));
    EXPECT_EQ(row[3], Cell(9223372036854775808.0));
    EXPECT_EQ(row[4], Cell(18446744073709551616.0));
    EXPECT_NEAR(row[5].d / static_cast<double>(mean), 1.0, 1e-12);
    EXPECT_NEAR(row[6].d / static_cast<double>(deviation), 1.0, 1e-6);
  }
  EXPECT_EQ(channels[1][0], Cell("I64"));
  EXPECT_EQ(channels[1][1], Cell(1));
  EXPECT_EQ(channels[1][3], Cell(-9223372036854775808.0));
  EXPECT_EQ(channels[1][4], Cell(9223372036854775808.0));
}

TEST_P(Unsigned64, StatisticsDocumentUsesTheUnsignedValues) {
  const std::string json = dir.File("stats.json");
  ASSERT_EQ(GetChannelStatistics(mdf.c_str(), json.c_str()), 1);
  jsonxx::Object doc;
  ASSERT_TRUE(doc.parse(tlbtest::ReadText(json)));
  const jsonxx::Array& entries = doc.get<jsonxx::Array>("Channels");
  ASSERT_EQ(entries.size(), 4u);
  long double mean, deviation;
  ExactMoments(mean, deviation);
  auto number = [](const jsonxx::Object& entry, const char* key) {
    return entry.has<jsonxx::Number>(key) ? static_cast<double>(entry.get<jsonxx::Number>(key)) : NAN;
  };
  for (unsigned i : {0u, 2u, 3u}) {
    const jsonxx::Object& entry = entries.get<jsonxx::Object>(i);
    SCOPED_TRACE(entry.get<jsonxx::String>("name"));
    EXPECT_EQ(number(entry, "min"), 9223372036854775808.0);
    EXPECT_EQ(number(entry, "time_at_min"), 0.0);
    EXPECT_EQ(number(entry, "max"), 18446744073709551616.0);
    EXPECT_EQ(number(entry, "time_at_max"), 0.5);
    EXPECT_EQ(number(entry, "first_value"), 9223372036854775808.0);
    EXPECT_NEAR(number(entry, "avg") / static_cast<double>(mean), 1.0, 1e-12);
    EXPECT_NEAR(number(entry, "std_dev") / static_cast<double>(deviation), 1.0, 1e-6);
  }
  const jsonxx::Object& i64 = entries.get<jsonxx::Object>(1);
  EXPECT_EQ(number(i64, "min"), -9223372036854775808.0);
  EXPECT_EQ(number(i64, "first_value"), -1.0);
}

TEST_P(Unsigned64, CursorGivesTheUnsignedValues) {
  ASSERT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1);
  const char* script =
      R"({"Channels": [{"name": "U64"}, {"name": "I64"}, {"name": "U64 field"}, {"name": "U64 scaled"}]})";
  double* values = nullptr;
  double* stamps = nullptr;
  int count = 0, stampCount = 0;
  (void)OpenDataFile(db.c_str(), script, &values, &count, &stamps, &stampCount);
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(count, 4);
  // Opening stands on the first record; each step moves on by one.
  for (size_t r = 0; r < kRecords; ++r) {
    if (r > 0) {
      ASSERT_NE(GetNextRecord(values, count), kNoValue) << "record " << r;
    }
    const double u = static_cast<double>(kUnsigned[r]);
    EXPECT_EQ(std::vector<double>(values, values + count),
              (std::vector<double>{u, static_cast<double>(kSigned[r]), u, u}))
        << "record " << r;
  }
  EXPECT_EQ(GetNextRecord(values, count), kNoValue);
  EXPECT_EQ(CloseDataFile(values, count), 1);
}

// The export writes the stored digits back as the channel's exact 64 bits,
// in MDF 4 and MDF 3 alike; the signed channel keeps its own bits.
TEST_P(Unsigned64, ExportWritesTheExactBitsBack) {
  ASSERT_EQ(CreateDatabase(mdf.c_str(), db.c_str()), 1);
  for (const char* name : {"back.mf4", "back.dat"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.File(name);
    ASSERT_EQ(ExportToMdf(db.c_str(), out.c_str()), 1);
    CMDFFileOp back;
    ASSERT_TRUE(back.ReadFile(out.c_str()));
    std::vector<std::string> seen;
    for (CCNBlockOp* c = back.GetNextChannel(true); c != nullptr; c = back.GetNextChannel(false)) {
      if (c->IsTimeChannel()) continue;
      const std::string channel = c->GetName();
      seen.push_back(channel);
      CCGBlockOp* group = c->GetChannelGroup();
      ASSERT_EQ(group->GetRecordCount(), kRecords) << channel;
      std::vector<char> record(group->GetDataRecordSize() + 16, 0);
      for (size_t r = 0; r < kRecords; ++r) {
        ASSERT_TRUE(group->ReadRecord(record.data(), r)) << channel;
        const char* at = record.data() + c->GetByteOffset() + c->GetStartBit() / 8;
        if (channel == "U64 scaled") {
          // Through its conversion it became a physical double.
          EXPECT_TRUE(c->IsFloat());
          EXPECT_EQ(c->getValue(at), static_cast<double>(kUnsigned[r])) << channel << " record " << r;
          continue;
        }
        const uint64_t bits =
            static_cast<uint64_t>(c->GetInteger(at));
        const uint64_t want = channel == "I64" ? static_cast<uint64_t>(kSigned[r]) : kUnsigned[r];
        EXPECT_EQ(bits, want) << channel << " record " << r;
      }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"U64", "I64", "U64 field", "U64 scaled"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Unsigned64, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
