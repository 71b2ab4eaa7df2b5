#pragma once
// Data list block (DL, version 4): a list of DT blocks and the link to the
// next list. A temporary reader that adds the blocks it lists to a DataRec.
#include <cstdint>

#include "mdf/BlockOp.h"

class DataRec;

class DLBlockOp : public CBlockOp {
 public:
  // blocks: the list the DT blocks are added to.
  DLBlockOp(FILE* file, CBlockOp* parent, DataRec* blocks);

  // Reads the list at offset and adds its DT blocks, with their data lengths.
  // False for a version 3 header, a short or inconsistent list, or a link of
  // 0 to a block (then HasBadLink() is true as well).
  [[nodiscard]] bool ReadData(uint64_t offset, bool littleEndian) override;
  // The next-list link of the list read last (0 at the end of the chain, or
  // before the link was read).
  uint64_t GetNextBlock() const { return m_next; }
  // True when a listed block has a link of 0.
  bool HasBadLink() const { return m_badLink; }
  // True when the list names a block or a next list past the end of the file
  // (a recording cut short): the blocks before it were added, and the group's
  // data ends there.
  bool IsCutShort() const { return m_cutShort; }
  // False when a listed block is something other than a DT block (a DZ
  // compressed block, say), which the record reader cannot read.
  bool AllBlocksPlain() const { return m_allPlain; }
  // True when a listed block is a DZ block (compressed data).
  bool HasCompressedBlock() const { return m_compressed; }

 private:
  DataRec* m_blocks;  // borrowed: owned by the data group
  uint64_t m_next = 0;
  bool m_badLink = false;
  bool m_cutShort = false;
  bool m_allPlain = true;
  bool m_compressed = false;
};
