#pragma once
// One version 4 data group under construction: DG, CG, each CN with its TX
// and CC blocks, and the DT block header, laid out in file order as they are
// described, every block at a multiple of 8.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mdf/MDFFile.h"
#include "mdf/MdfBytes.h"

// Appends a TX (or, with id "##MD", MD) block holding text to bytes;
// answers its length.
uint64_t AppendTextBlock4(MdfBytes& bytes, const char* id, const std::string& text);
// The length of that block: text + header + terminator, rounded up to 8.
inline uint64_t TextBlockLength4(const std::string& text) { return (text.size() + 25 + 7) / 8 * 8; }

class MDFDataGroup_V4 : public MDFDataGroup {
 public:
  // Lays out DG, the name's TX (name non-empty) and CG at state.offset.
  // recordsKnown false: whole-file mode, size and count come with the data.
  MDFDataGroup_V4(MdfWriteState& state, uint32_t recordBytes, uint64_t records,
                  const std::string& name, bool recordsKnown);
  MDFDataGroup_V4(const MDFDataGroup_V4&) = delete;
  MDFDataGroup_V4& operator=(const MDFDataGroup_V4&) = delete;

  bool AddChannel(MdfChannelInfo& channel) override;
  bool CopyGroupData(const void* records, uint32_t recordBytes, uint64_t count) override;

  // Lays out the DT block header at the running offset and, unless last,
  // places the next group after the padded records.
  void PlaceData(bool last);
  void LinkNext(uint64_t offset);
  uint64_t Start() const { return m_start; }
  // Writes the blocks (the DT header last), then the copied records, if any,
  // and their padding.
  void Write(FILE* file);
  // Zero bytes that pad the records to a multiple of 8.
  void WritePadding(FILE* file);

 private:
  // A block of length bytes with its header, at the running offset; answers
  // its position.
  size_t Block(const char* id, size_t length, uint64_t links);
  // A TX block at the running offset; answers its file offset.
  uint64_t AddText(const std::string& text);
  uint64_t OffsetOf(size_t at) const { return m_start + at; }
  uint64_t DataBytes() const { return m_records * m_recordBytes; }

  MdfWriteState& m_state;  // borrowed from the writer
  uint64_t m_start;        // file offset of the DG block
  MdfBytes m_blocks;
  size_t m_cg = 0;
  size_t m_lastCn = 0;  // 0 before the first channel
  uint32_t m_recordBytes;
  uint64_t m_records;
  bool m_recordsKnown;
  std::vector<uint8_t> m_copied;  // whole-file mode: the records
  uint64_t m_lastEndBit = 0;      // furthest channel end, in bits
};
