#pragma once
// Writing MDF files. MDFFile is both the interface that the export and the
// hit extraction drive and the version 3.30 writer; MDFFile_V4 overrides it
// for version 4.00 output.
//
// Calling protocol (both versions):
//   1. Construct the writer; with version 4 add every marker now.
//   2. WriteHeader, then at once WriteHeaderToFile on the stream.
//   3. Per data group, in file order: PrepareDataGroup; AddChannelToPreparedGroup
//      for the master channel first, then each data channel in record order;
//      FlushPreparedGroup(stream, last); exactly records x recordBytes bytes of
//      records (WriteValue, WriteRecord or the caller's own fwrite); then
//      FinishWritingData.
//   4. The caller checks Failed(), closes the stream (and checks fclose) and
//      destroys the writer.
//
// Every link is computed before the block holding it is written, from the
// running offset, so blocks go out strictly in file order: the stream needs
// no random access (a pipe or a counting sink does), and the writer never
// seeks, reads back or closes the stream. Only the header blocks and the one
// group under construction are held in memory; records go straight through.
//
// A write that fails or comes short, and a group whose sizes the file format
// cannot hold, leave the writer failed: Failed() stays true from then on and
// the caller must not keep the file.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mdf/MdfBytes.h"

// The three texts of a file's header.
struct MdfHeaderInfo {
  MdfHeaderInfo() = default;
  MdfHeaderInfo(const char* project, const char* vehicle, const char* author);

  std::string project;
  std::string vehicle;
  std::string author;
};

// One channel to write.
struct MdfChannelInfo {
  // Data type codes.
  static constexpr uint16_t kUnsigned = 0;
  static constexpr uint16_t kSigned = 1;
  static constexpr uint16_t kFloat = 3;
  static constexpr uint16_t kDouble = 4;
  static constexpr uint16_t kString = 7;

  std::string name;
  std::string comment;  // the export puts "message | network" here
  std::string unit;
  std::map<double, std::string> valueTexts;  // raw value -> state text
  double factor = 1.0;  // physical = factor * raw + offset
  double offset = 0.0;
  uint16_t dataType = kFloat;
  // Byte of the record where the channel starts. The version 4 writer may
  // move it back so that the channel lies inside the record, and then
  // writes the moved value back here.
  uint32_t startByte = 0;
  uint16_t bitCount = 32;
  uint8_t bitOffset = 0;  // only the low three bits count
  uint8_t bigEndian = 0;
  uint8_t channelType = 0;  // 0 data channel, 1 master (time) channel
  uint8_t decimals = 255;   // 255: none
  double minimum = 0.0;     // the range counts only when maximum > minimum
  double maximum = 0.0;

  // Makes this the master channel "time" in seconds: a 32-bit float for bits
  // 0 or 32, a 64-bit double for anything else.
  void SetTimeField(int bits);
  // MDF 3 data type: 0 unsigned, 1 signed, 2 float, 3 double.
  uint16_t GetV3Type() const;
  // MDF 4 cn_data_type, byte order included.
  uint8_t GetV4Type() const;
};

// An event marker of a version 4 file.
struct MdfMarker {
  MdfMarker(std::string name, std::string comment, double time);

  double time;  // seconds on the written time axis
  std::string comment;
  std::string name;
};

// text with the five XML special characters replaced by their entities, and
// without the control characters XML does not allow (those below 0x20 other
// than tab, line feed and carriage return), which no XML reader would parse.
std::string XMLEncode(const std::string& text);

// What a writer and the group it is building share: the running file offset,
// advanced over each block as the block is laid out, and the failed state.
struct MdfWriteState {
  uint64_t offset = 0;  // file offset of the next block
  bool failed = false;

  // Writes count bytes; a failed or short write marks the state failed. The
  // writers' only write: declared nonnull so that the sanitizer build stops
  // at any caller that passes a null buffer (an empty vector's data(), also
  // for count 0), which fwrite does not accept either.
  // REQUIRES: file and bytes are not null.
  __attribute__((nonnull)) void Put(FILE* file, const void* bytes, size_t count) {
    if (std::fwrite(bytes, 1, count, file) != count) failed = true;
  }
  // Writes a diagnostic line and marks the state failed.
  void Refuse(const std::string& why);
};

// A data group under construction.
class MDFDataGroup {
 public:
  virtual ~MDFDataGroup() = default;
  // Lays out one more channel after the ones added before. False when the
  // channel is refused (a diagnostic line, and the writer failed).
  virtual bool AddChannel(MdfChannelInfo& channel) = 0;
  // Whole-file mode: keeps a copy of count records of recordBytes bytes each,
  // placed after the group's blocks; add no channel afterwards. A channel
  // that does not lie inside such a record refuses the group. False when
  // refused.
  virtual bool CopyGroupData(const void* records, uint32_t recordBytes, uint64_t count) = 0;
};

class MDFDataGroup_V3;

// Where MDFFile puts the blocks and records of a version 3 file, known from
// the groups' shapes alone: a caller can hold the file against the format's
// limits before writing a byte. Add the groups in file order, each followed
// by its channels (master first), as the writer gets them.
class Mdf3Layout {
 public:
  Mdf3Layout();  // the header alone

  // name as PrepareDataGroup takes it, a C string that may be null or empty
  // (no group name): pass the writer's very argument, so that a name holding
  // a NUL byte is counted where the writer ends it.
  // REQUIRES: recordBytes <= 65535 and records <= 2^32 - 1 (what the writer
  // accepts).
  void AddGroup(const char* name, uint64_t recordBytes, uint64_t records);
  void AddChannel(const MdfChannelInfo& channel);
  // The offset of the last group's records: the farthest any link of the
  // file points.
  uint64_t LastDataOffset() const { return m_offset; }
  // The size of the whole file.
  uint64_t Size() const { return m_offset + m_lastData; }

 private:
  uint64_t m_offset;        // where the next block goes
  uint64_t m_lastData = 0;  // bytes of the last group's records, not yet placed
};

class MDFFile {
 public:
  MDFFile();
  MDFFile(const MDFFile&) = delete;
  MDFFile& operator=(const MDFFile&) = delete;

  // 3 or 4.
  virtual int GetMdfVersion() const;
  // Whole-file mode (after WriteHeader): a group kept in memory, with its
  // records given through MDFDataGroup::CopyGroupData, until FlushDataGroups
  // writes them all. Borrowed: the group belongs to the writer. Null when
  // refused.
  virtual MDFDataGroup* AddChannelGroup(uint32_t channels, const char* name);
  // Lays out a new group at the running offset, dropping one still prepared.
  // name may be null or empty (no group name). A group the file format
  // cannot hold is refused: a diagnostic line, Failed(), and no group
  // prepared (the calls up to FinishWritingData then write nothing).
  virtual void PrepareDataGroup(uint32_t recordBytes, uint64_t records, uint32_t channels,
                                const char* name);
  // Lays out one channel of the prepared group. Without a prepared group the
  // channel is refused.
  virtual void AddChannelToPreparedGroup(MdfChannelInfo& channel);
  // Writes the prepared group's blocks; last: no group follows. Without a
  // prepared group nothing is written and the writer fails.
  virtual void FlushPreparedGroup(FILE* file, bool last);
  // Lays out the header blocks. start is the measurement start read as UTC,
  // or null for now; groups the number of data groups to come. After a
  // header of 0 groups every group is refused: the file could not reach it.
  // A start outside 1970 to 2554 goes into the version 3 date and time texts
  // alone (the stamp says none); version 4 refuses it, having no other field.
  virtual void WriteHeader(MdfHeaderInfo& header, uint32_t groups, tm* start);
  // Writes the header blocks; before WriteHeader nothing is written and the
  // writer fails.
  virtual void WriteHeaderToFile(FILE* file);
  // Whole-file mode: writes the header and every kept group, drops the
  // groups and closes file (a failed close counts as a failed write). Before
  // WriteHeader nothing is written, the writer fails and file is closed.
  virtual void FlushDataGroups(FILE* file);
  // value as a 4-byte float when bits is 32, else as an 8-byte double.
  virtual void WriteValue(double* value, int bits, FILE* file);
  // size bytes as they are.
  virtual void WriteRecord(void* record, int size, FILE* file);
  // After a group's records: version 4 pads them to 8 bytes. Both versions
  // flush the stream, so that a full disk shows in Failed() before the caller
  // closes it.
  virtual void FinishWritingData(FILE* file);
  // Declared after the operations so that they keep their slots 0 to 10.
  virtual ~MDFFile();

  // True once a write failed or came short, or a group or channel was
  // refused. The file written is then unusable.
  bool Failed() const { return m_state.failed; }

 protected:
  // Flushes file; a failure marks the writer failed.
  void Flush(FILE* file);
  // False, and the writer failed (with a line unless it already was), when
  // no group is prepared for what operation needs.
  bool HasPrepared(bool prepared, const char* operation);
  // The header's part of the calling protocol, kept by WriteHeader of either
  // version. HeaderLaidOut: false, with a line, and the writer failed, before
  // WriteHeader. GroupDeclared: the same after a header of 0 groups.
  void HeaderDeclares(uint32_t groups) {
    m_headerLaidOut = true;
    m_declaredGroups = groups;
  }
  bool HeaderLaidOut(const char* operation);
  bool GroupDeclared();
  bool DeclaresGroups() const { return m_declaredGroups != 0; }
  // Whole-file mode of either version: keeps group, linked from the one
  // kept before it; answers it.
  template <class Group>
  static Group* Keep(std::vector<std::unique_ptr<Group>>& groups, std::unique_ptr<Group> group) {
    if (!groups.empty()) groups.back()->LinkNext(group->Start());
    groups.push_back(std::move(group));
    return groups.back().get();
  }
  // Whole-file mode before WriteHeader: refused (HeaderLaidOut), the kept
  // groups dropped and file closed, as writing them would have. True then.
  template <class Group>
  bool DroppedWithoutHeader(FILE* file, std::vector<std::unique_ptr<Group>>& groups) {
    if (HeaderLaidOut("groups written")) return false;
    groups.clear();
    std::fclose(file);
    return true;
  }
  // Writes the header blocks and every kept group, drops them and closes file.
  template <class Group>
  void WriteKept(FILE* file, const MdfBytes& header, std::vector<std::unique_ptr<Group>>& groups) {
    m_state.Put(file, header.Data(), header.Size());
    for (auto& group : groups) group->Write(file);
    groups.clear();
    if (std::fclose(file) != 0) m_state.failed = true;
  }

  MdfWriteState m_state;

 private:
  // False, with a diagnostic line, when a group of this shape cannot be
  // written in version 3.
  bool AcceptGroup(uint32_t recordBytes, uint64_t records, uint32_t channels);

  MdfBytes m_header;  // ID and HD block images
  uint32_t m_groupsLaidOut = 0;
  bool m_headerLaidOut = false;
  uint32_t m_declaredGroups = 0;
  std::vector<std::unique_ptr<MDFDataGroup_V3>> m_groups;  // owned: whole-file mode
  std::unique_ptr<MDFDataGroup_V3> m_prepared;             // owned; null when none
};
