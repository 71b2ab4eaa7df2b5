#include "mdf/HDBlockOp.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/LibUtils.h"
#include "mdf/DGBlockOp.h"
#include "mdf/TXBlockOp.h"

// HD block, version 3 (fixed part at most 208 bytes, file byte order):
//   0   char[2]+u16  "HD", length
//   4   u32          first data group
//   8   u32          file comment (TX)
//   12  u32          program block              (not read)
//   16  u16          number of data groups      (not read)
//   18  char[10]     date "DD:MM:YYYY"
//   28  char[8]      time "HH:MM:SS"
//   36  4 x char[32] author, organisation, project, subject (not read)
//   164 44 bytes     3.2 time stamp fields      (not read)
// HD block, version 4 (little-endian; link count n, 6 in versions 4.0 to 4.2):
//   0       24      "##HD" header
//   24      u64     first data group
//   32      5 x u64 file history, channel hierarchy, attachments, events, comment
//   24+8n   u64     start time, ns since 1970-01-01 00:00:00 UTC
namespace {
constexpr size_t kHd3FixedSize = 208;
constexpr size_t kHd3FirstDG = 4;
constexpr size_t kHd3Comment = 8;
constexpr size_t kHd3Date = 18;
constexpr size_t kHd3DateWidth = 10;
constexpr size_t kHd3Time = 28;
constexpr size_t kHd3TimeWidth = 8;
constexpr uint64_t kHd4Links = 6;
constexpr double kEpoch2007 = 1167609600.0;  // 2007-01-01 00:00:00 UTC in Unix seconds

int Number(const std::string& text, size_t at) { return std::atoi(text.substr(at, 2).c_str()); }
}  // namespace

CHDBlockOp::CHDBlockOp(FILE* file, CBlockOp* parent) : CBlockOp("HD", file, parent) {}

CHDBlockOp::~CHDBlockOp() = default;

bool CHDBlockOp::ReadData(uint64_t offset, bool littleEndian) {
  BLOCKHEAD head;
  if (ReadBlock(&head, offset, littleEndian) == 0) return false;
  uint64_t firstDG = 0;
  if (IsVersion4() ? !ReadV4(firstDG) : !ReadV3(littleEndian, firstDG)) return false;
  // A file without data groups cannot be opened.
  if (firstDG == 0) return false;
  m_firstDG = std::make_unique<CDGBlockOp>(m_file, this);
  return m_firstDG->ReadData(firstDG, littleEndian);
}

bool CHDBlockOp::ReadV4(uint64_t& firstDG) {
  if (m_linkCount < kHd4Links) return false;
  uint64_t ns = 0;
  if (!ReadU64(firstDG, true) || !SkipBytes((m_linkCount - 1) * 8) || !ReadU64(ns, true)) {
    return false;
  }
  m_startTime = static_cast<double>(ns) * 1e-9 - kEpoch2007;
  return true;
}

bool CHDBlockOp::ReadV3(bool littleEndian, uint64_t& firstDG) {
  uint8_t fixed[kHd3FixedSize];
  if (!ReadFixedPart(fixed, sizeof fixed)) return false;
  firstDG = LoadU32(fixed + kHd3FirstDG, littleEndian);
  const uint64_t comment = LoadU32(fixed + kHd3Comment, littleEndian);
  m_date = LoadText(fixed + kHd3Date, kHd3DateWidth);
  m_time = LoadText(fixed + kHd3Time, kHd3TimeWidth);

  TakeTimestampFromComment(comment, littleEndian);
  if (m_date.size() == kHd3DateWidth && m_time.size() == kHd3TimeWidth) {
    std::tm tm{};
    tm.tm_mday = Number(m_date, 0);
    tm.tm_mon = Number(m_date, 3) - 1;
    tm.tm_year = std::atoi(m_date.substr(6, 4).c_str()) - 1900;
    tm.tm_hour = Number(m_time, 0);
    tm.tm_min = Number(m_time, 3);
    tm.tm_sec = Number(m_time, 6);
    tm.tm_isdst = 0;
    m_startTime = static_cast<double>(std::mktime(&tm)) - kEpoch2007;
  }
  return true;
}

// Some writers of version 3 files put the start time into the file comment as
// a line "Timestamp:<seconds since 2007>" in the comment's first paragraph.
void CHDBlockOp::TakeTimestampFromComment(uint64_t commentLink, bool littleEndian) {
  std::string text;
  if (!CTXBlockOp::ReadText(this, commentLink, littleEndian, text)) return;
  static const char kKey[] = "Timestamp:";
  const size_t keyLength = sizeof kKey - 1;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end == start) return;  // an empty line ends the scan
    if (end - start > keyLength - 1 && text.compare(start, keyLength, kKey) == 0) {
      m_startTime = StrToDouble(text.substr(start + keyLength, end - start - keyLength).c_str());
      return;
    }
    start = end + 1;
  }
}

CCNBlockOp* CHDBlockOp::GetNextChannel(bool restart) {
  if (restart) m_walkDG = m_firstDG.get();
  while (m_walkDG != nullptr) {
    if (CCNBlockOp* channel = m_walkDG->GetNextChannel(restart)) return channel;
    m_walkDG = m_walkDG->GetNexDG();
    restart = true;
  }
  return nullptr;
}
