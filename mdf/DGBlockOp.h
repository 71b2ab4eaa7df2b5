#pragma once
// Data group block (DG): its data blocks and its channel groups. Data groups
// form a chain from the header; each group owns the one after it.
#include <cstdint>
#include <memory>

#include "mdf/BlockOp.h"

class CCGBlockOp;
class CCNBlockOp;
class DataRec;

class CDGBlockOp : public CBlockOp {
 public:
  CDGBlockOp(FILE* file, CBlockOp* parent);
  // Deletes the chain after this group one group at a time, so that a long
  // chain needs no deep recursion.
  ~CDGBlockOp() override;

  // Reads this data group and every group after it in the chain, each with
  // its data block list and its channel groups. False when a group, a channel
  // group or a channel cannot be read, when a link points outside the file or
  // when a chain comes back to a block it has read. Links to data are the
  // exception: one past the end is a recording cut short, and the group's
  // data ends there (see ReadDataBlocks4).
  [[nodiscard]] bool ReadData(uint64_t offset, bool littleEndian) override;

  CDGBlockOp* GetNexDG() const { return m_next.get(); }
  CCGBlockOp* GetFirstCG() const { return m_firstCG.get(); }
  CCGBlockOp* GetNextCG(CCGBlockOp* group) const;
  // The record ID size: bytes of record ID before each record (version 4), or
  // the number of record IDs (version 3: 1 before each record, 2 before and after).
  uint8_t GetRecordIdCount() const { return m_recordIdSize; }
  uint8_t GetRecordIDCount() const { return m_recordIdSize; }
  // Record ID bytes that precede and follow each record in the data.
  unsigned GetIdBytesBefore() const { return m_idBefore; }
  unsigned GetIdBytesAfter() const { return m_idAfter; }
  // The data block list; null when the group has no data.
  DataRec* GetDataBlocks() const { return m_data.get(); }
  // True when the records of this group can be read: its data is plain (one
  // DT block or DL lists of DT blocks, not compressed, not behind a header
  // list) and it holds exactly one channel group. The tree of a group that
  // cannot be read still stands, so its channels can be listed.
  bool IsDataReadable() const { return m_dataReadable && m_groupCount == 1; }
  // True when the group's data is compressed (DZ blocks, or a header list,
  // which only ever lists DZ blocks): the reason it cannot be read.
  bool IsDataCompressed() const { return m_compressed; }

  // The channel walk within this group: its first channel with restart, else
  // the channel after the one returned last; null when its groups are exhausted.
  CCNBlockOp* GetNextChannel(bool restart);

 private:
  friend class CBlockOp;  // ReadChain
  // Reads this group alone (data list and channel groups, not the chain).
  [[nodiscard]] bool ReadThis(uint64_t offset, bool littleEndian);
  [[nodiscard]] bool ReadDataBlocks4(uint64_t dataLink);
  // Whether a version 4 block header at link lies wholly inside the file,
  // and whether the block it begins runs past the end of the file.
  // REQUIRES (RunsPastTheEnd): BlockHeaderInFile(link).
  bool BlockHeaderInFile(uint64_t link) const;
  bool RunsPastTheEnd(uint64_t link);
  [[nodiscard]] bool ReadChannelGroups(uint64_t firstLink, bool littleEndian);

  std::unique_ptr<CDGBlockOp> m_next;     // owned
  std::unique_ptr<CCGBlockOp> m_firstCG;  // owned
  uint8_t m_recordIdSize = 0;
  std::unique_ptr<DataRec> m_data;        // owned
  uint64_t m_nextLink = 0;
  unsigned m_idBefore = 0;
  unsigned m_idAfter = 0;
  bool m_dataReadable = true;
  bool m_compressed = false;
  uint64_t m_groupCount = 0;
  CCGBlockOp* m_walkCG = nullptr;  // borrowed: channel group of the channel walk
  CCNBlockOp* m_walkCN = nullptr;  // borrowed: channel returned last by the walk
};
