#pragma once
// One version 3 data group under construction: its DG, CG, CN, CC and TX
// blocks, laid out in file order as they are described, so that writing
// them is one pass over bytes whose links are already known.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mdf/MDFFile.h"
#include "mdf/MdfBytes.h"

class MDFDataGroup_V3 : public MDFDataGroup {
 public:
  // Lays out DG, the name's TX blocks (name non-empty) and CG at
  // state.offset. recordsKnown false: whole-file mode, size and count come
  // with the data. REQUIRES: recordBytes <= 65535, records <= 2^32 - 1 (the
  // writer refuses other groups before it makes one).
  MDFDataGroup_V3(MdfWriteState& state, uint32_t recordBytes, uint64_t records,
                  const std::string& name, bool recordsKnown);
  MDFDataGroup_V3(const MDFDataGroup_V3&) = delete;
  MDFDataGroup_V3& operator=(const MDFDataGroup_V3&) = delete;

  // Bytes of the blocks the constructor lays out for a group of that name.
  static uint64_t GroupBlockBytes(const std::string& name);
  // Bytes of the blocks AddChannel lays out for channel (CN, the long
  // name's TX, CC).
  static uint64_t ChannelBlockBytes(const MdfChannelInfo& channel);

  bool AddChannel(MdfChannelInfo& channel) override;
  bool CopyGroupData(const void* records, uint32_t recordBytes, uint64_t count) override;

  // Places the records at the running offset and, unless last, the next
  // group right after them. False (refused) when a link would pass 4 GiB.
  bool PlaceData(bool last);
  // Points the next-group link at offset (whole-file mode).
  void LinkNext(uint64_t offset);
  uint64_t Start() const { return m_start; }
  // Writes the blocks, then the copied records, if any.
  void Write(FILE* file);

 private:
  // count zero bytes at the running offset; answers their position.
  size_t Block(size_t count);
  uint64_t OffsetOf(size_t at) const { return m_start + at; }
  void AddText(const std::string& text);
  // Points the data link at the running offset and, when more follows,
  // moves the offset past the records. False (refused) when a link would
  // pass 4 GiB.
  bool PlaceRecords(bool more);

  MdfWriteState& m_state;  // borrowed from the writer
  uint64_t m_start;        // file offset of the DG block
  MdfBytes m_blocks;
  size_t m_cg = 0;
  size_t m_lastCn = 0;  // position of the last channel's CN; 0 before the first
  uint32_t m_channels = 0;
  uint32_t m_recordBytes;
  uint64_t m_records;
  bool m_recordsKnown;  // false in whole-file mode until CopyGroupData
  std::vector<uint8_t> m_copied;  // whole-file mode: the records
  // End bit of each channel, checked against the record when it is known.
  uint64_t m_lastEndBit = 0;
};
