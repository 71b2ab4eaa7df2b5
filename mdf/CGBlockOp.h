#pragma once
// Channel group block (CG): the layout of one kind of record and its chain of
// channels; and reading the group's records one after the other.
#include <cstdint>
#include <memory>

#include "mdf/BlockOp.h"

class CCNBlockOp;
class CDGBlockOp;
class DataRec;

class CCGBlockOp : public CBlockOp {
 public:
  // parent: the data group (the record reader needs it).
  CCGBlockOp(FILE* file, CBlockOp* parent);
  // Deletes the channels and the groups after this one iteratively.
  ~CCGBlockOp() override;

  // Reads this channel group, the groups after it in the chain and their
  // channels. False when one of them cannot be read, a link points outside
  // the file or a chain comes back to a block it has read.
  [[nodiscard]] bool ReadData(uint64_t offset, bool littleEndian) override;
  uint64_t GetSampleCount() const override { return m_recordCount; }

  CCNBlockOp* GetFirstCN() const { return m_firstCN.get(); }
  CCNBlockOp* GetNextCN(CCNBlockOp* channel) const;
  CCGBlockOp* GetNextCG() const { return m_next.get(); }

  // Bytes of one record, record ID bytes not counted.
  uint32_t GetDataRecordSize() const { return m_recordSize; }
  uint64_t GetRecordCount() const { return m_recordCount; }
  uint64_t GetRecordId() const { return m_recordId; }
  // True when ReadRecord can deliver this group's records: the data group's
  // data can be read (CDGBlockOp::IsDataReadable) and a record is no larger
  // than the whole file. Callers allocate their record buffer only then, so
  // that a record size taken from a corrupt file allocates nothing.
  bool CanReadRecords() const;
  // True when the data group's data is compressed, which ReadRecord cannot read.
  bool IsDataCompressed() const;

  // Reads record index of the group into buffer (GetDataRecordSize() bytes,
  // record ID bytes left out). Reading in the order 0, 1, 2, ... costs one copy
  // per record; any order works. False when the group's data cannot be read
  // (CanReadRecords), index is not below GetRecordCount(), or the data ends
  // before the record does; the buffer then holds what was read.
  // REQUIRES: buffer has room for GetDataRecordSize() bytes.
  [[nodiscard]] bool ReadRecord(char* buffer, uint64_t index);

 private:
  friend class CBlockOp;  // ReadChain
  [[nodiscard]] bool ReadThis(uint64_t offset, bool littleEndian);
  [[nodiscard]] bool ReadChannels(uint64_t firstLink, bool littleEndian);

  std::unique_ptr<CCNBlockOp> m_firstCN;  // owned, with the chain after it
  std::unique_ptr<CCGBlockOp> m_next;     // owned
  uint32_t m_recordSize = 0;
  uint64_t m_recordCount = 0;
  uint64_t m_recordId = 0;
  uint64_t m_channelCount = 0;
  uint64_t m_nextLink = 0;
  CDGBlockOp* m_dataGroup;  // borrowed: the parent when it is a data group, else null
  // What ReadRecord needs, settled at its first call (the tree is complete by then).
  enum class Readable : uint8_t { kUnknown, kYes, kNo } m_readable = Readable::kUnknown;
  uint64_t m_idBefore = 0;
  uint64_t m_stride = 0;
  DataRec* m_data = nullptr;  // borrowed from the data group
};
