#include "mdf/DGBlockOp.h"

#include <cstring>
#include <unordered_set>

#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/DLBlockOp.h"
#include "mdf/DataRec.h"

// DG block, version 3 (fixed part 28 bytes, file byte order):
//   0   char[2]+u16  "DG", length
//   4   u32          next data group
//   8   u32          first channel group
//   12  u32          trigger block               (not read)
//   16  u32          data block
//   20  u16          number of channel groups    (not read)
//   22  u16          number of record IDs: 0, 1 (before each record) or 2 (before and after)
//   24  u32          reserved                    (not read)
// DG block, version 4 (little-endian; link count n, 4 in versions 4.x):
//   0       24   "##DG" header
//   24      u64  next data group
//   32      u64  first channel group
//   40      u64  data: a DT block, or a DL list of DT blocks
//   48      u64  comment                         (not used)
//   24+8n   u8   record ID size in bytes
namespace {
constexpr size_t kDg3FixedSize = 28;
constexpr size_t kDg3Next = 4;
constexpr size_t kDg3FirstCG = 8;
constexpr size_t kDg3Data = 16;
constexpr size_t kDg3RecordIds = 22;
constexpr uint64_t kDg4Links = 4;
constexpr unsigned kDg3MaxRecordIds = 2;
constexpr uint64_t kDtHeaderSize = 24;
constexpr size_t kBlockLengthField = 8;
}  // namespace

CDGBlockOp::CDGBlockOp(FILE* file, CBlockOp* parent) : CBlockOp("DG", file, parent) {}

CDGBlockOp::~CDGBlockOp() {
  std::unique_ptr<CDGBlockOp> next = std::move(m_next);
  while (next) next = std::move(next->m_next);
}

CCGBlockOp* CDGBlockOp::GetNextCG(CCGBlockOp* group) const {
  return group != nullptr ? group->GetNextCG() : nullptr;
}

bool CDGBlockOp::ReadData(uint64_t offset, bool littleEndian) {
  return ReadChain(*this, offset, littleEndian);
}

bool CDGBlockOp::ReadThis(uint64_t offset, bool littleEndian) {
  BLOCKHEAD head;
  if (ReadBlock(&head, offset, littleEndian) == 0) return false;
  uint64_t firstCG = 0;
  uint64_t dataLink = 0;
  if (IsVersion4()) {
    if (m_linkCount < kDg4Links) return false;
    uint64_t comment = 0;
    if (!ReadU64(m_nextLink, true) || !ReadU64(firstCG, true) || !ReadU64(dataLink, true) ||
        !ReadU64(comment, true) || !SkipBytes((m_linkCount - kDg4Links) * 8) ||
        !ReadU8(m_recordIdSize)) {
      return false;
    }
    m_idBefore = m_recordIdSize;
  } else {
    uint8_t fixed[kDg3FixedSize];
    if (!ReadFixedPart(fixed, sizeof fixed)) return false;
    m_nextLink = LoadU32(fixed + kDg3Next, littleEndian);
    firstCG = LoadU32(fixed + kDg3FirstCG, littleEndian);
    dataLink = LoadU32(fixed + kDg3Data, littleEndian);
    const unsigned recordIds = LoadU16(fixed + kDg3RecordIds, littleEndian);
    m_recordIdSize = static_cast<uint8_t>(recordIds & 0xFF);
    if (recordIds > kDg3MaxRecordIds) m_dataReadable = false;
    m_idBefore = recordIds >= 1 ? 1 : 0;
    m_idAfter = recordIds == kDg3MaxRecordIds ? 1 : 0;
    // Version 3 data has no block header: one block from the link to the end
    // of the file. A link past the end is a recording cut short before its
    // data: the group is kept, with no data to read.
    if (dataLink != 0) {
      m_data = std::make_unique<DataRec>(this);
      if (dataLink <= m_stream->Size()) m_data->AddDataBlock(dataLink, DataRec::kUnbounded);
    }
  }
  if (m_nextLink != 0 && !m_stream->IsInside(m_nextLink)) return false;
  if (IsVersion4() && dataLink != 0 && !ReadDataBlocks4(dataLink)) return false;
  if (dataLink == 0 || firstCG == 0) return true;
  return ReadChannelGroups(firstCG, littleEndian);
}

// The data link of a version 4 group leads to one DT block or to a chain of
// DL lists. Anything else there (a DZ compressed block, an HL header list)
// leaves the group's records unreadable, though its channels can be listed.
// A recording cut short (a logger that lost power) is read as far as it
// goes: where the data link, a data list or one of its entries runs past the
// end of the file, the group's data ends with the blocks before it, and the
// record reader delivers the whole records those hold.
bool CDGBlockOp::ReadDataBlocks4(uint64_t dataLink) {
  m_data = std::make_unique<DataRec>(this);
  if (!BlockHeaderInFile(dataLink)) return true;
  char id[4];
  if (!SeekTo(dataLink) || !ReadBytes(id, sizeof id)) return false;
  if (std::memcmp(id, "##DT", 4) == 0) {
    m_data->AddDataBlock(dataLink + kDtHeaderSize, DataRec::kUnbounded);
    return true;
  }
  if (std::memcmp(id, "##DL", 4) != 0) {
    m_dataReadable = false;
    m_compressed = IsCompressedBlockId(id) || std::memcmp(id, "##HL", 4) == 0;
    return true;
  }
  std::unordered_set<uint64_t> visited;
  uint64_t link = dataLink;
  while (link != 0 && BlockHeaderInFile(link) && !RunsPastTheEnd(link)) {
    if (!visited.insert(link).second) return false;
    DLBlockOp list(m_file, this, m_data.get());
    const bool ok = list.ReadData(link, true);
    if (list.HasBadLink()) return false;
    if (!ok || !list.AllBlocksPlain()) {
      m_dataReadable = false;
      m_compressed = list.HasCompressedBlock();
      return true;
    }
    if (list.IsCutShort()) break;
    link = list.GetNextBlock();
  }
  return true;
}

bool CDGBlockOp::BlockHeaderInFile(uint64_t link) const {
  return link <= m_stream->Size() && m_stream->Size() - link >= kDtHeaderSize;
}

bool CDGBlockOp::RunsPastTheEnd(uint64_t link) {
  uint8_t head[kDtHeaderSize];
  if (!SeekTo(link) || !ReadBytes(head, sizeof head)) return false;
  return LoadU64(head + kBlockLengthField, true) > m_stream->Size() - link;
}

bool CDGBlockOp::ReadChannelGroups(uint64_t firstLink, bool littleEndian) {
  m_firstCG = std::make_unique<CCGBlockOp>(m_file, this);
  if (!m_firstCG->ReadData(firstLink, littleEndian)) return false;
  for (CCGBlockOp* group = m_firstCG.get(); group != nullptr; group = group->GetNextCG()) {
    ++m_groupCount;
  }
  return true;
}

CCNBlockOp* CDGBlockOp::GetNextChannel(bool restart) {
  if (restart) m_walkCG = m_firstCG.get();
  while (m_walkCG != nullptr) {
    if (restart) {
      m_walkCN = m_walkCG->GetFirstCN();
    } else if (m_walkCN != nullptr) {
      m_walkCN = m_walkCN->GetNextCN();
    }
    if (m_walkCN != nullptr) return m_walkCN;
    m_walkCG = m_walkCG->GetNextCG();
    restart = true;
  }
  return nullptr;
}
