#include "mdf/DLBlockOp.h"

#include <cstring>
#include <vector>

#include "mdf/DataRec.h"

// DL block (version 4 only; link count n):
//   0        24           "##DL" header
//   24       u64          next data list
//   32       (n-1) x u64  links to the DT blocks
//   24+8n    u8           flags; bit 0: all blocks have the same data length
//   25+8n    3 bytes      reserved
//   28+8n    u32          number of data blocks
//   32+8n    u64          equal data length (flag bit 0 set only)
//   ...                   otherwise a list of data offsets (not read)
// A listed DT block is not read as a block: its data starts 24 bytes after the
// link, and its length is the u64 at 8 bytes after the link, less 24.
namespace {
constexpr uint8_t kFlagEqualLength = 0x01;
constexpr size_t kReserved = 3;
constexpr uint64_t kDtHeaderSize = 24;
constexpr size_t kDtLengthField = 8;
}  // namespace

DLBlockOp::DLBlockOp(FILE* file, CBlockOp* parent, DataRec* blocks)
    : CBlockOp("DL", file, parent), m_blocks(blocks) {}

bool DLBlockOp::ReadData(uint64_t offset, bool /*littleEndian*/) {
  m_next = 0;
  BLOCKHEAD head;
  if (ReadBlock(&head, offset, true) == 0 || !IsVersion4() || m_linkCount < 1) return false;
  uint64_t next = 0;
  if (!ReadU64(next, true)) return false;
  // A next list past the end of the file was never written: the data ends
  // with this list.
  if (next != 0 && !m_stream->IsInside(next)) {
    m_cutShort = true;
    next = 0;
  }
  m_next = next;

  // ReadBlock checked that the links fit in the block, so this is bounded by the file size.
  std::vector<uint64_t> links(static_cast<size_t>(m_linkCount - 1));
  for (uint64_t& link : links) {
    if (!ReadU64(link, true)) return false;
  }
  uint8_t flags = 0;
  uint32_t count = 0;
  if (!ReadU8(flags) || !SkipBytes(kReserved) || !ReadU32(count, true)) return false;
  if (links.size() < count) return false;
  uint64_t equalLength = 0;
  if ((flags & kFlagEqualLength) != 0 && !ReadU64(equalLength, true)) return false;

  for (uint64_t link : links) {
    if (link == 0) {
      m_badLink = true;
      return false;
    }
    // A block past the end of the file was never written, nor were the ones
    // listed after it: the data ends before it.
    if (m_stream->Size() < kDtHeaderSize || link > m_stream->Size() - kDtHeaderSize) {
      m_cutShort = true;
      m_next = 0;
      return true;
    }
    uint8_t dtHead[kDtHeaderSize];
    if (!SeekTo(link) || !ReadBytes(dtHead, sizeof dtHead)) return false;
    if (std::memcmp(dtHead, "##DT", 4) != 0) m_allPlain = false;
    if (IsCompressedBlockId(dtHead)) m_compressed = true;
    uint64_t length = equalLength;
    if ((flags & kFlagEqualLength) == 0) {
      const uint64_t blockLength = LoadU64(dtHead + kDtLengthField, true);
      if (blockLength < kDtHeaderSize) return false;
      length = blockLength - kDtHeaderSize;
    }
    m_blocks->AddDataBlock(link + kDtHeaderSize, length);
  }
  return true;
}
