#pragma once
// The MDF version 4.00 writer: the MDFFile interface with an XML header
// comment, a file history, event markers, 8-byte aligned blocks and 64-bit
// links.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mdf/MDFFile.h"
#include "mdf/MdfBytes.h"

class MDFDataGroup_V4;

class MDFFile_V4 : public MDFFile {
 public:
  // Takes the file-history time now.
  MDFFile_V4();
  ~MDFFile_V4() override;

  int GetMdfVersion() const override;
  MDFDataGroup* AddChannelGroup(uint32_t channels, const char* name) override;
  // channels is not used; every record size and count fit.
  void PrepareDataGroup(uint32_t recordBytes, uint64_t records, uint32_t channels,
                        const char* name) override;
  // A channel that ends past the record is moved back until it fits, and
  // channel.startByte then tells where it went.
  void AddChannelToPreparedGroup(MdfChannelInfo& channel) override;
  // Writes the group's blocks and the header of its data block; the group
  // stays prepared until FinishWritingData.
  void FlushPreparedGroup(FILE* file, bool last) override;
  void WriteHeader(MdfHeaderInfo& header, uint32_t groups, tm* start) override;
  void WriteHeaderToFile(FILE* file) override;
  void FlushDataGroups(FILE* file) override;
  // Pads the records to 8 bytes and drops the group. REQUIRED after every
  // group's records: the next group's links count on the padding.
  void FinishWritingData(FILE* file) override;

  // Adds a marker. REQUIRES: before WriteHeader, which lays them out.
  void AddMarker(const MdfMarker& marker);

 private:
  MdfBytes m_header;  // ID, HD, both comments, FH and the markers' blocks
  uint64_t m_fhTimeNs;
  std::vector<MdfMarker> m_markers;
  std::vector<std::unique_ptr<MDFDataGroup_V4>> m_groups;  // owned: whole-file mode
  std::unique_ptr<MDFDataGroup_V4> m_prepared;             // owned; null when none
};
