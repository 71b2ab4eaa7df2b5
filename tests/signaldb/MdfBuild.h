#pragma once
// Short-hand on top of the MDF fixture writer for the conversion tests:
// channels by role, channel groups with their records, and files written to a
// temporary directory.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "MdfFixture.h"
#include "SignalDbFixture.h"
#include "mdf/MDFFileOp.h"

namespace tlbtest {

// Version 4 data types of the fixture writer.
constexpr uint16_t kU = 0;  // unsigned, little-endian
constexpr uint16_t kI = 2;  // signed, little-endian
constexpr uint16_t kF = 4;  // IEEE float, little-endian

inline mdffix::Channel Ch(const std::string& name, uint16_t dataType, uint32_t bits, uint32_t byteOffset,
                          const std::string& comment = "", const std::string& unit = "") {
  mdffix::Channel c;
  c.name = name;
  c.dataType = dataType;
  c.bitCount = bits;
  c.byteOffset = byteOffset;
  c.comment = comment;
  c.unit = unit;
  return c;
}

// A version 4 master channel: a double of seconds.
inline mdffix::Channel Master(const std::string& name, uint32_t byteOffset = 0, const std::string& comment = "") {
  mdffix::Channel c = Ch(name, kF, 64, byteOffset, comment, "s");
  c.isTime = true;
  return c;
}

inline mdffix::Channel WithConversion(mdffix::Channel c, mdffix::CcWriter cc) {
  c.conversion = std::move(cc);
  return c;
}

// A data group holding one channel group of count records, record r written
// by fill(r, record bytes).
inline mdffix::DataGroup Group(std::vector<mdffix::Channel> channels, uint32_t recordSize, uint64_t count,
                               const std::function<void(uint64_t, std::vector<uint8_t>&)>& fill) {
  mdffix::ChannelGroup cg;
  cg.recordSize = recordSize;
  cg.recordCount = count;
  cg.channels = std::move(channels);
  mdffix::DataGroup dg;
  dg.groups.push_back(cg);
  dg.data.reserve(static_cast<size_t>(count * recordSize));
  std::vector<uint8_t> record(recordSize);
  for (uint64_t r = 0; r < count; ++r) {
    std::fill(record.begin(), record.end(), 0);
    fill(r, record);
    record.resize(recordSize);
    dg.data.insert(dg.data.end(), record.begin(), record.end());
  }
  return dg;
}

inline mdffix::File File4(std::vector<mdffix::DataGroup> groups) {
  mdffix::File f;
  f.version = 4;
  f.startTimeNs = (1167609600ULL + 400000000ULL) * 1000000000ULL;
  f.dataGroups = std::move(groups);
  return f;
}

// Writes the file as name inside dir; answers the path.
inline std::string WriteMdf(const TempDir& dir, const mdffix::File& file, const std::string& name) {
  mdffix::Image image(file.littleEndian);
  (void)mdffix::Build(file, image);
  const std::string path = dir.File(name);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + path);
  std::fwrite(image.Bytes().data(), 1, image.Size(), out);
  std::fclose(out);
  return path;
}

// The reader's measurement start of an MDF file (seconds since 2007).
inline double StartOf(const std::string& mdfPath) {
  CMDFFileOp mdf;
  return mdf.ReadFile(mdfPath.c_str()) ? mdf.GetMeasurementStartTimestamp() : 0.0;
}

}  // namespace tlbtest
