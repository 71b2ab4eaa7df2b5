#include "mdf/CGBlockOp.h"

#include <limits>
#include <unordered_set>

#include "mdf/CNBlockOp.h"
#include "mdf/DGBlockOp.h"
#include "mdf/DataRec.h"

// CG block, version 3 (fixed part 30 bytes, file byte order):
//   0   char[2]+u16  "CG", length
//   4   u32          next channel group
//   8   u32          first channel
//   12  u32          comment                        (not used)
//   16  u16          record ID
//   18  u16          number of channels
//   20  u16          record size in bytes
//   22  u32          number of records
//   26  u32          first sample reduction block   (not read)
// CG block, version 4 (little-endian; link count n: 6 in 4.0 and 4.1, 7 in 4.2):
//   0       24   "##CG" header
//   24      u64  next channel group
//   32      u64  first channel
//   40      4 x u64 acquisition name, source, sample reduction, comment (not used)
//   24+8n   u64  record ID
//   32+8n   u64  cycle count (number of records)
//   40+8n   8    flags, path separator, reserved    (skipped)
//   48+8n   u32  data bytes
//   52+8n   u32  invalidation bytes; record size = data bytes + invalidation bytes
namespace {
constexpr size_t kCg3FixedSize = 30;
constexpr size_t kCg3Next = 4;
constexpr size_t kCg3FirstCN = 8;
constexpr size_t kCg3RecordId = 16;
constexpr size_t kCg3ChannelCount = 18;
constexpr size_t kCg3RecordSize = 20;
constexpr size_t kCg3RecordCount = 22;
constexpr uint64_t kCg4Links = 6;
constexpr uint64_t kCg4Skipped = 8;
}  // namespace

CCGBlockOp::CCGBlockOp(FILE* file, CBlockOp* parent)
    : CBlockOp("CG", file, parent), m_dataGroup(dynamic_cast<CDGBlockOp*>(parent)) {}

CCGBlockOp::~CCGBlockOp() {
  std::unique_ptr<CCGBlockOp> next = std::move(m_next);
  while (next) next = std::move(next->m_next);
}

CCNBlockOp* CCGBlockOp::GetNextCN(CCNBlockOp* channel) const {
  return channel != nullptr ? channel->GetNextCN() : nullptr;
}

bool CCGBlockOp::ReadData(uint64_t offset, bool littleEndian) {
  return ReadChain(*this, offset, littleEndian);
}

bool CCGBlockOp::ReadThis(uint64_t offset, bool littleEndian) {
  BLOCKHEAD head;
  if (ReadBlock(&head, offset, littleEndian) == 0) return false;
  uint64_t firstCN = 0;
  if (IsVersion4()) {
    if (m_linkCount < kCg4Links) return false;
    uint32_t dataBytes = 0;
    uint32_t invalidationBytes = 0;
    if (!ReadU64(m_nextLink, true) || !ReadU64(firstCN, true) ||
        !SkipBytes((m_linkCount - 2) * 8) || !ReadU64(m_recordId, true) ||
        !ReadU64(m_recordCount, true) || !SkipBytes(kCg4Skipped) || !ReadU32(dataBytes, true) ||
        !ReadU32(invalidationBytes, true)) {
      return false;
    }
    const uint64_t size = uint64_t{dataBytes} + invalidationBytes;
    if (size > std::numeric_limits<uint32_t>::max()) return false;
    m_recordSize = static_cast<uint32_t>(size);
  } else {
    uint8_t fixed[kCg3FixedSize];
    if (!ReadFixedPart(fixed, sizeof fixed)) return false;
    m_nextLink = LoadU32(fixed + kCg3Next, littleEndian);
    firstCN = LoadU32(fixed + kCg3FirstCN, littleEndian);
    m_recordId = LoadU16(fixed + kCg3RecordId, littleEndian);
    m_channelCount = LoadU16(fixed + kCg3ChannelCount, littleEndian);
    m_recordSize = LoadU16(fixed + kCg3RecordSize, littleEndian);
    m_recordCount = LoadU32(fixed + kCg3RecordCount, littleEndian);
  }
  if (m_nextLink != 0 && !m_stream->IsInside(m_nextLink)) return false;
  if (firstCN == 0) return true;
  return ReadChannels(firstCN, littleEndian);
}

bool CCGBlockOp::ReadChannels(uint64_t firstLink, bool littleEndian) {
  std::unordered_set<uint64_t> visited{firstLink};
  m_firstCN = std::make_unique<CCNBlockOp>(m_file, this);
  if (!m_firstCN->ReadData(firstLink, littleEndian)) return false;
  CCNBlockOp* last = m_firstCN.get();
  while (const uint64_t link = last->GetNextChannelOffset()) {
    if (!visited.insert(link).second) return false;
    auto* next = new CCNBlockOp(m_file, this);
    last->SetNextCN(next);  // the chain owns it from here
    if (!next->ReadData(link, littleEndian)) return false;
    last = next;
  }
  return true;
}

bool CCGBlockOp::CanReadRecords() const {
  return m_dataGroup != nullptr && m_dataGroup->IsDataReadable() &&
         m_dataGroup->GetDataBlocks() != nullptr && m_stream->File() != nullptr &&
         m_recordSize <= m_stream->Size();
}

bool CCGBlockOp::IsDataCompressed() const {
  return m_dataGroup != nullptr && m_dataGroup->IsDataCompressed();
}

bool CCGBlockOp::ReadRecord(char* buffer, uint64_t index) {
  if (m_readable == Readable::kUnknown) {
    m_readable = CanReadRecords() ? Readable::kYes : Readable::kNo;
    if (m_readable == Readable::kYes) {
      m_idBefore = m_dataGroup->GetIdBytesBefore();
      m_stride = m_idBefore + m_recordSize + m_dataGroup->GetIdBytesAfter();
      m_data = m_dataGroup->GetDataBlocks();
    }
  }
  if (m_readable != Readable::kYes || index >= m_recordCount) return false;
  uint64_t position = 0;
  if (__builtin_mul_overflow(index, m_stride, &position) ||
      __builtin_add_overflow(position, m_idBefore, &position)) {
    return false;
  }
  return m_data->Read(*m_stream, position, buffer, m_recordSize);
}
