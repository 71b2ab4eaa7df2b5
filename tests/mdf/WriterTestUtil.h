#pragma once
// Helpers for the MDF writer tests: a file written through the writer's
// calling protocol into memory, little-endian field readers for golden byte
// checks, and a table of channels whose records are generated, written and
// read back through the project's reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MdfFixture.h"
#include "mdf/CCBlockOp.h"
#include "mdf/MDFFile.h"
#include "mdf/MDFFile_V4.h"

namespace wtest {

// A stream whose bytes end up in memory.
class MemStream {
 public:
  MemStream() : m_file(open_memstream(&m_buffer, &m_size)) {}
  ~MemStream() {
    if (m_file != nullptr) std::fclose(m_file);
    std::free(m_buffer);
  }
  MemStream(const MemStream&) = delete;
  MemStream& operator=(const MemStream&) = delete;
  FILE* file() const { return m_file; }
  std::vector<uint8_t> Close() {
    std::fclose(m_file);
    m_file = nullptr;
    return std::vector<uint8_t>(m_buffer, m_buffer + m_size);
  }

 private:
  char* m_buffer = nullptr;
  size_t m_size = 0;
  FILE* m_file;
};

inline uint64_t Le(const std::vector<uint8_t>& b, uint64_t at, int width) {
  if (at + width > b.size()) {
    ADD_FAILURE() << "field at " << at << " lies past the end of the file (" << b.size() << " bytes)";
    return 0;
  }
  uint64_t v = 0;
  for (int i = width; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}
inline double F64At(const std::vector<uint8_t>& b, uint64_t at) {
  const uint64_t bits = Le(b, at, 8);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}
inline std::string BytesAt(const std::vector<uint8_t>& b, uint64_t at, size_t count) {
  if (at + count > b.size()) return "<past end>";
  return std::string(b.begin() + at, b.begin() + at + count);
}
inline uint64_t Bits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return bits;
}

// One expected field: width 1, 2, 4 or 8 bytes, little-endian.
struct Field {
  const char* what;
  uint64_t at;
  int width;
  uint64_t value;
};
// Expected raw bytes (texts with their terminators or padding).
struct Raw {
  const char* what;
  uint64_t at;
  std::string bytes;
};

inline void Check(const std::vector<uint8_t>& file, const std::vector<Field>& fields,
                  const std::vector<Raw>& raws) {
  for (const Field& f : fields) {
    EXPECT_EQ(Le(file, f.at, f.width), f.value) << f.what << " at " << f.at;
  }
  for (const Raw& r : raws) {
    EXPECT_EQ(BytesAt(file, r.at, r.bytes.size()), r.bytes) << r.what << " at " << r.at;
  }
}

// A group to write: its name, record size, channels (master first) and records.
struct GroupToWrite {
  std::string name;
  uint32_t recordBytes = 0;
  std::vector<MdfChannelInfo> channels;
  std::vector<uint8_t> records;  // records x recordBytes bytes
  uint64_t RecordCount() const { return recordBytes == 0 ? 0 : records.size() / recordBytes; }
};

// Drives the writer's protocol onto file: header, then every group with its
// records through WriteRecord. Channels receive whatever the writer tells
// back (the version 4 start-byte move).
inline void Drive(MDFFile& writer, FILE* file, std::vector<GroupToWrite>& groups,
                  MdfHeaderInfo header = MdfHeaderInfo("", "", ""), tm* start = nullptr) {
  writer.WriteHeader(header, static_cast<uint32_t>(groups.size()), start);
  writer.WriteHeaderToFile(file);
  for (size_t g = 0; g < groups.size(); ++g) {
    GroupToWrite& group = groups[g];
    writer.PrepareDataGroup(group.recordBytes, group.RecordCount(),
                            static_cast<uint32_t>(group.channels.size()), group.name.c_str());
    for (MdfChannelInfo& c : group.channels) writer.AddChannelToPreparedGroup(c);
    writer.FlushPreparedGroup(file, g + 1 == groups.size());
    for (uint64_t r = 0; r < group.RecordCount(); ++r) {
      writer.WriteRecord(group.records.data() + r * group.recordBytes, static_cast<int>(group.recordBytes), file);
    }
    writer.FinishWritingData(file);
  }
}

// The bytes of a file written by Drive.
inline std::vector<uint8_t> WriteToMemory(MDFFile& writer, std::vector<GroupToWrite>& groups,
                                          MdfHeaderInfo header = MdfHeaderInfo("", "", ""),
                                          tm* start = nullptr) {
  MemStream out;
  Drive(writer, out.file(), groups, header, start);
  EXPECT_FALSE(writer.Failed());
  return out.Close();
}

// Runs fn with standard output captured; answers what was printed.
template <typename Fn>
std::string Printed(Fn fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// fn must leave writer failed after printing a line that holds line.
template <typename Fn>
void ExpectRefused(const MDFFile& writer, Fn fn, const std::string& line) {
  const std::string printed = Printed(fn);
  EXPECT_TRUE(writer.Failed()) << line;
  EXPECT_NE(printed.find(line), std::string::npos) << "expected \"" << line << "\" in: " << printed;
}

inline MdfChannelInfo Channel(const std::string& name, uint16_t dataType, uint16_t bits, uint32_t startByte) {
  MdfChannelInfo c;
  c.name = name;
  c.dataType = dataType;
  c.bitCount = bits;
  c.startByte = startByte;
  return c;
}
inline MdfChannelInfo Master(int bits = 64) {
  MdfChannelInfo c;
  c.SetTimeField(bits);
  return c;
}

// The raw value channel c holds in record r: a spread of values that
// exercises sign and width, and times that step 0.01 s for the master.
inline double RawValue(const MdfChannelInfo& c, uint64_t r, size_t k) {
  if (c.channelType == 1) return 0.01 * static_cast<double>(r);
  if (c.dataType == MdfChannelInfo::kFloat || c.dataType == MdfChannelInfo::kDouble) {
    return 0.25 * static_cast<double>(r) - 3.5 * static_cast<double>(k);
  }
  // Integers stay within 2^52 so that a double holds them exactly.
  const unsigned bits = c.bitCount < 53 ? c.bitCount : 52;
  const int64_t span = int64_t{1} << (bits - 1);
  const int64_t v = static_cast<int64_t>((r * 2654435761ULL + k * 97) % static_cast<uint64_t>(span));
  if (c.dataType == MdfChannelInfo::kSigned) return static_cast<double>(r % 2 == 0 ? -v : v);
  return static_cast<double>(v + (c.bitCount < 53 ? span - 1 : 0));
}

// Fills count records of group from its channels (RawValue, each channel in
// its own byte order; version 3 writes every channel little-endian).
inline void FillRecords(GroupToWrite& group, uint64_t count, int version) {
  group.records.assign(count * group.recordBytes, 0);
  std::vector<uint8_t> record(group.recordBytes);
  for (uint64_t r = 0; r < count; ++r) {
    std::fill(record.begin(), record.end(), 0);
    for (size_t k = 0; k < group.channels.size(); ++k) {
      const MdfChannelInfo& c = group.channels[k];
      const double v = RawValue(c, r, k);
      const bool big = version == 4 && c.bigEndian != 0;
      if (c.dataType == MdfChannelInfo::kDouble) {
        mdffix::PutF64(record, c.startByte, v, big);
      } else if (c.dataType == MdfChannelInfo::kFloat) {
        mdffix::PutF32(record, c.startByte, static_cast<float>(v), big);
      } else {
        mdffix::PutBits(record, c.startByte, c.bitOffset & 7, c.bitCount,
                        static_cast<uint64_t>(static_cast<int64_t>(v)), big);
      }
    }
    std::memcpy(group.records.data() + r * group.recordBytes, record.data(), group.recordBytes);
  }
}

// The physical value the reader must give for raw.
inline double Physical(const MdfChannelInfo& c, double raw, int version) {
  // Value texts take the place of the scaling in version 3 and when the
  // scaling is the identity in version 4; the raw value then stands.
  const bool identity = c.factor == 1.0 && c.offset == 0.0;
  if (!c.valueTexts.empty() && (version == 3 || identity)) return raw;
  return c.factor * raw + c.offset;
}

// Opens bytes with the reader and compares every group, channel and value
// with what was written.
inline void ExpectReadBack(const std::vector<uint8_t>& bytes, const std::vector<GroupToWrite>& groups,
                           int version, const std::string& name) {
  mdffix::TempFile file(bytes, name);
  CMDFFileOp mdf;
  ASSERT_TRUE(mdf.ReadFile(file.c_str())) << name;
  const std::vector<CCNBlockOp*> all = mdffix::AllChannels(mdf);
  size_t next = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    const GroupToWrite& group = groups[g];
    ASSERT_LT(next, all.size()) << name << ": group " << g << " missing";
    CCGBlockOp* cg = all[next]->GetChannelGroup();
    ASSERT_NE(cg, nullptr);
    EXPECT_EQ(cg->GetDataRecordSize(), group.recordBytes) << name << " group " << g;
    EXPECT_EQ(cg->GetRecordCount(), group.RecordCount()) << name << " group " << g;
    bool ok = false;
    const auto values = mdffix::ReadAllValues(cg, ok);
    ASSERT_TRUE(ok) << name << " group " << g;
    ASSERT_EQ(values.size(), group.RecordCount());
    for (size_t k = 0; k < group.channels.size(); ++k, ++next) {
      const MdfChannelInfo& c = group.channels[k];
      ASSERT_LT(next, all.size()) << name << ": channel " << c.name << " missing";
      CCNBlockOp* cn = all[next];
      EXPECT_EQ(cn->GetChannelGroup(), cg) << c.name;
      EXPECT_EQ(cn->GetName(), c.name);
      EXPECT_EQ(cn->IsTimeChannel(), c.channelType == 1) << c.name;
      EXPECT_EQ(cn->GetComment(), version == 3 ? c.comment.substr(0, 127) : c.comment) << c.name;
      CCCBlockOp* cc = cn->GetConversion();
      const bool identity = c.factor == 1.0 && c.offset == 0.0;
      // Version 3 gives every conversion block a unit, "-" standing for none.
      const bool v3Cc = version == 3 && (!identity || !c.unit.empty() || !c.valueTexts.empty());
      EXPECT_EQ(cn->GetUnit(), v3Cc && c.unit.empty() ? "-" : c.unit) << c.name;
      if (!c.valueTexts.empty() && (version == 3 || identity)) {
        ASSERT_NE(cc, nullptr) << c.name;
        StateMap expected;
        for (const auto& e : c.valueTexts) expected[e.first] = e.second.substr(0, version == 3 ? 31 : std::string::npos);
        EXPECT_EQ(cc->GetStates(), expected) << c.name;
      } else if (!identity) {
        ASSERT_NE(cc, nullptr) << c.name;
        double factor = 0, offset = 0;
        ASSERT_TRUE(cc->GetLinearFormula(factor, offset)) << c.name;
        EXPECT_EQ(factor, c.factor) << c.name;
        EXPECT_EQ(offset, c.offset) << c.name;
        EXPECT_TRUE(cc->GetStates().empty()) << c.name;
      } else if (version == 4 || c.unit.empty()) {
        EXPECT_EQ(cc, nullptr) << c.name << " has a conversion it was not given";
      }
      for (uint64_t r = 0; r < group.RecordCount(); ++r) {
        double raw = RawValue(c, r, k);
        if (c.dataType == MdfChannelInfo::kFloat) raw = static_cast<float>(raw);
        ASSERT_EQ(values[r][k], Physical(c, raw, version)) << name << " " << c.name << " record " << r;
      }
    }
  }
  EXPECT_EQ(next, all.size()) << name << ": channels beyond those written";
}

}  // namespace wtest
