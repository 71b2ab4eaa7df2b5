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
//   164 u64          start, ns since 1970-01-01 00:00:00 local time (3.2 and later; 0: none)
//   172 i16          UTC offset in hours: local time = UTC + offset
//   174 u16          time quality class          (not read)
//   176 char[32]     timer identification        (not read)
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
constexpr size_t kHd3StartNs = 164;
constexpr size_t kHd3UtcOffset = 172;
constexpr int kMaxUtcOffsetHours = 24;
constexpr int64_t kNsPerHour = 3600LL * 1000000000LL;
constexpr uint64_t kHd4Links = 6;
constexpr double kEpoch2007 = 1167609600.0;  // 2007-01-01 00:00:00 UTC in Unix seconds

int Number(const std::string& text, size_t at) { return std::atoi(text.substr(at, 2).c_str()); }

// A UTC instant in nanoseconds since 1970 as seconds since 2007.
double SinceEpoch2007(uint64_t unixNs) { return static_cast<double>(unixNs) * 1e-9 - kEpoch2007; }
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
  m_startTime = SinceEpoch2007(ns);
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
  if (TakeTimestampFromStamp(fixed, littleEndian)) return true;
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

// Headers of version 3.2 and later hold the start with its fraction of a
// second, and with the UTC offset that makes it an instant whatever time zone
// reads it; the date and time texts are the writer's wall clock, which only
// the local time zone of the writer could turn into an instant. The stamp
// counts local time as UTC + offset, which may differ from the texts by the
// daylight saving they include. Older headers have no stamp (the fixed part
// reads zero there); a stamp of 0 or an offset no time zone has leaves the
// texts to give the start.
bool CHDBlockOp::TakeTimestampFromStamp(const uint8_t* fixed, bool littleEndian) {
  const uint64_t localNs = LoadU64(fixed + kHd3StartNs, littleEndian);
  const int offsetHours = static_cast<int16_t>(LoadU16(fixed + kHd3UtcOffset, littleEndian));
  if (localNs == 0 || offsetHours < -kMaxUtcOffsetHours || offsetHours > kMaxUtcOffsetHours) return false;
  const int64_t offsetNs = offsetHours * kNsPerHour;
  // Before 1970 UTC there is no unsigned stamp to give.
  if (offsetNs > 0 && localNs < static_cast<uint64_t>(offsetNs)) return false;
  m_startTime = SinceEpoch2007(localNs - static_cast<uint64_t>(offsetNs));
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
