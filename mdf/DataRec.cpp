/*
 * Keeps the file offset and length of each data block of a group and reads stretches of data
 * across them. Read walks a cursor block by block, keeping the data position where the cursor's
 * block starts.
 */
#include "mdf/DataRec.h"

#include <algorithm>

#include "mdf/BlockOp.h"

void DataRec::AddDataBlock(uint64_t offset, uint64_t length) { m_blocks.push_back({offset, length}); }

bool DataRec::SetDataBlockLength(int index, uint64_t length) {
  if (index < 0 || static_cast<size_t>(index) >= m_blocks.size()) return false;
  m_blocks[static_cast<size_t>(index)].length = length;
  return true;
}

uint64_t DataRec::GetOffset(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_blocks.size()) return 0;
  return m_blocks[static_cast<size_t>(index)].offset;
}

uint64_t DataRec::GetLength(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_blocks.size()) return 0;
  return m_blocks[static_cast<size_t>(index)].length;
}

bool DataRec::Read(CMdfStream& stream, uint64_t position, char* dst, size_t count) {
  while (count > 0) {
    // A position before the cursor's block sends the scan back to the first block, since the
    // cursor only moves forward.
    if (position < m_cursorStart) {
      m_cursor = 0;
      m_cursorStart = 0;
    }
    // Lengths come from the file: the running start saturates rather than wraps.
    while (m_cursor < m_blocks.size() && position - m_cursorStart >= m_blocks[m_cursor].length) {
      const uint64_t length = m_blocks[m_cursor].length;
      m_cursorStart = length > kUnbounded - m_cursorStart ? kUnbounded : m_cursorStart + length;
      ++m_cursor;
    }
    if (m_cursor == m_blocks.size()) return false;
    const Block& block = m_blocks[m_cursor];
    const uint64_t inBlock = position - m_cursorStart;
    // The position must still lie inside the file; min keeps the subtraction from wrapping when a
    // block starts past the end.
    if (inBlock > stream.Size() - std::min(stream.Size(), block.offset)) return false;
    // Example: block length 100, inBlock 90, count 30 gives a chunk of 10; the next pass takes the
    // other 20 from the next block.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(block.length - inBlock, count));
    if (!stream.ReadAt(block.offset + inBlock, dst, chunk)) return false;
    dst += chunk;
    position += chunk;
    count -= chunk;
  }
  return true;
}
