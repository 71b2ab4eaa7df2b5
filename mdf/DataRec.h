#pragma once
// The data blocks of one data group, in file order, and reading a stretch of
// the group's data (which may run from one block into the next).
#include <cstddef>
#include <cstdint>
#include <vector>

class CDGBlockOp;
class CMdfStream;

class DataRec {
 public:
  // A length that means: the data runs on to the end of the file.
  static constexpr uint64_t kUnbounded = ~uint64_t{0};

  explicit DataRec(CDGBlockOp* owner) : m_owner(owner) {}

  // Appends a block: offset of its first data byte, number of data bytes.
  void AddDataBlock(uint64_t offset, uint64_t length);
  // False when index is past the list.
  bool SetDataBlockLength(int index, uint64_t length);
  // 0 for an index past the list.
  uint64_t GetOffset(int index) const;
  uint64_t GetLength(int index) const;
  int GetNumBlocks() const { return static_cast<int>(m_blocks.size()); }
  CDGBlockOp* GetOwner() const { return m_owner; }

  // Reads count bytes of the group's data, starting position bytes from the
  // start of its data, into dst. False when the blocks or the file end first.
  // Reading on from where the previous read ended costs no search.
  // REQUIRES: dst has room for count bytes.
  [[nodiscard]] bool Read(CMdfStream& stream, uint64_t position, char* dst, size_t count);

 private:
  struct Block {
    uint64_t offset;
    uint64_t length;
  };
  CDGBlockOp* m_owner;  // borrowed: the data group that owns this list
  std::vector<Block> m_blocks;
  // The block that held the byte read last, and the data position at its start.
  size_t m_cursor = 0;
  uint64_t m_cursorStart = 0;
};
