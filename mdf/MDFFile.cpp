/*
 * Implements the version 3 writer behind the MDFFile interface, together with helpers both
 * versions share: header texts, channel type codes, XML escaping, the ID block and the start
 * stamp. WriteHeader builds the ID and HD images in m_header and sets the running offset to their
 * size, so each group laid out after it follows the header directly. In streaming mode a group is
 * prepared, given its channels, placed and written by FlushPreparedGroup. In whole-file mode
 * AddChannelGroup keeps linked groups until FlushDataGroups writes them all. Each refusal goes
 * through m_state.Refuse, which leaves Failed() true.
 */
#include "mdf/MDFFile.h"

#include <cstdio>
#include <ctime>

#include "foundation/LibUtils.h"
#include "mdf/MDFDataGroup.h"

// ID block (64 bytes, both versions):
//   0   char[8]  "MDF     "
//   8   char[8]  version text ("3.30" or "4.00"), zero-filled
//   16  char[8]  program "Trel", zero-filled
//   24  u16      byte order 0 (little-endian)            (version 3)
//   26  u16      floating-point format 0 (IEEE 754)      (version 3)
//   28  u16      version number (330 or 400)
//   30  34 bytes zero
// HD block, version 3 (208 bytes):
//   0   char[2]+u16  "HD", 208
//   4   u32          first DG
//   8   u32          file comment: 0
//   12  u32          program block: 0
//   16  u16          number of data groups
//   18  char[10]     date "dd:mm:yyyy"
//   28  char[8]      time "hh:mm:ss"
//   36  char[32]     author
//   68  char[32]     organisation: zero
//   100 char[32]     project
//   132 char[32]     subject (the vehicle)
//   164 u64          start time, ns since 1970 UTC
//   172 i16          UTC offset 0;  174 u16 time quality 0;  176 char[32] timer: zero
namespace {
constexpr size_t kIdSize = 64;
constexpr size_t kIdVersion = 8;
constexpr size_t kIdProgram = 16;
constexpr size_t kIdVersionNumber = 28;

// The ID and HD blocks together take 64 + 208 = 272 bytes, the offset of the first data group.
constexpr size_t kHd3Size = 208;
constexpr size_t kHd3FirstDg = 4;
constexpr size_t kHd3GroupCount = 16;
constexpr size_t kHd3Date = 18;
constexpr size_t kHd3Time = 28;
constexpr size_t kHd3Author = 36;
constexpr size_t kHd3Project = 100;
constexpr size_t kHd3Subject = 132;
constexpr size_t kHd3TextWidth = 32;
constexpr size_t kHd3StartNs = 164;

// The limit of every u16 count in version 3: record bytes, channels and data groups.
constexpr uint32_t kMax16 = 65535;
}  // namespace

MdfHeaderInfo::MdfHeaderInfo(const char* project_, const char* vehicle_, const char* author_)
    : project(project_ != nullptr ? project_ : ""),
      vehicle(vehicle_ != nullptr ? vehicle_ : ""),
      author(author_ != nullptr ? author_ : "") {}

MdfMarker::MdfMarker(std::string name_, std::string comment_, double time_)
    : time(time_), comment(std::move(comment_)), name(std::move(name_)) {}

// Example: bits 16 is neither 0 nor 32, so the time channel becomes a 64-bit double.
void MdfChannelInfo::SetTimeField(int bits) {
  name = "time";
  unit = "s";
  channelType = 1;
  if (bits == 0 || bits == 32) {
    dataType = kFloat;
    bitCount = 32;
  } else {
    dataType = kDouble;
    bitCount = 64;
  }
}

// Unsigned, string and any unknown code all fall to 0, the unsigned code.
uint16_t MdfChannelInfo::GetV3Type() const {
  switch (dataType) {
    case kSigned: return 1;
    case kFloat: return 2;
    case kDouble: return 3;
    default: return 0;
  }
}

// Float and double share one code per byte order; the CN's bit count tells the widths apart.
uint8_t MdfChannelInfo::GetV4Type() const {
  const bool big = bigEndian != 0;
  switch (dataType) {
    case kSigned: return big ? 3 : 2;
    case kFloat:
    case kDouble: return big ? 5 : 4;
    case kString: return 6;
    default: return big ? 1 : 0;
  }
}

// The cast to unsigned char keeps bytes of 0x80 and above, so UTF-8 sequences pass whole; for
// example "a<b\x01" becomes "a&lt;b".
std::string XMLEncode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t':
      case '\n':
      case '\r': out += c; break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
  return out;
}

void MdfWriteState::Refuse(const std::string& why) {
  DebugOutput(why.c_str());
  failed = true;
}

void WriteIdBlock(MdfBytes& bytes, const char* versionText, uint16_t versionNumber) {
  const size_t at = bytes.Append(kIdSize);
  bytes.Text(at, "MDF     ", 8);
  bytes.Text(at + kIdVersion, versionText, 8);
  bytes.Text(at + kIdProgram, "Trel", 8);
  bytes.U16(at + kIdVersionNumber, versionNumber);
}

int64_t UnixSeconds(const tm* start) {
  // A null start means now, taken as Unix seconds.
  if (start == nullptr) return static_cast<int64_t>(time(nullptr));
  tm copy = *start;  // timegm normalises its argument
  return static_cast<int64_t>(timegm(&copy));
}

uint64_t StartTimeNs(const tm* start) {
  const int64_t seconds = UnixSeconds(start);
  // Zero or negative seconds, and seconds past the bound, answer 0 (no stamp), so that the
  // multiplication by 10^9 stays within uint64_t.
  return seconds > 0 && seconds <= kLastNanosecondSecond ? static_cast<uint64_t>(seconds) * 1000000000ULL : 0;
}

Mdf3Layout::Mdf3Layout() : m_offset(kIdSize + kHd3Size) {}

// The previous group's records are only counted now, because its channel blocks come between its
// group blocks and its records.
void Mdf3Layout::AddGroup(const char* name, uint64_t recordBytes, uint64_t records) {
  // After the records of the group before.
  m_offset += m_lastData + MDFDataGroup_V3::GroupBlockBytes(name != nullptr ? name : "");
  // Within the REQUIRES limits this product stays below 2^48.
  m_lastData = recordBytes * records;
}

void Mdf3Layout::AddChannel(const MdfChannelInfo& channel) { m_offset += MDFDataGroup_V3::ChannelBlockBytes(channel); }

MDFFile::MDFFile() = default;
MDFFile::~MDFFile() = default;

int MDFFile::GetMdfVersion() const { return 3; }

// Only the first limit exceeded is reported; a refused group does not count towards the 65535
// groups.
bool MDFFile::AcceptGroup(uint32_t recordBytes, uint64_t records, uint32_t channels) {
  if (!GroupDeclared()) return false;
  char line[160];
  if (recordBytes > kMax16) {
    std::snprintf(line, sizeof line, "MDF 3 writer: record of %u bytes exceeds 65535, group not written",
                  recordBytes);
  } else if (channels > kMax16) {
    std::snprintf(line, sizeof line, "MDF 3 writer: %u channels exceed 65535, group not written", channels);
  } else if (records > UINT32_MAX) {
    std::snprintf(line, sizeof line,
                  "MDF 3 writer: %llu records exceed 4294967295, group not written",
                  static_cast<unsigned long long>(records));
  } else if (m_groupsLaidOut >= kMax16) {
    std::snprintf(line, sizeof line, "MDF 3 writer: more than 65535 data groups, group not written");
  } else {
    ++m_groupsLaidOut;
    return true;
  }
  m_state.Refuse(line);
  return false;
}

MDFDataGroup* MDFFile::AddChannelGroup(uint32_t channels, const char* name) {
  // Record size and count are not known yet in whole-file mode, so only the channel and group
  // limits are checked here.
  if (!AcceptGroup(0, 0, channels)) return nullptr;
  return Keep(m_groups, std::make_unique<MDFDataGroup_V3>(m_state, 0, 0, name != nullptr ? name : "", false));
}

void MDFFile::PrepareDataGroup(uint32_t recordBytes, uint64_t records, uint32_t channels,
                               const char* name) {
  // Resetting first means a refused group leaves nothing prepared, and a group prepared earlier is
  // dropped unwritten.
  m_prepared.reset();
  if (!AcceptGroup(recordBytes, records, channels)) return;
  // The CG counts the channels actually added, so it cannot disagree with them.
  m_prepared = std::make_unique<MDFDataGroup_V3>(m_state, recordBytes, records,
                                                 name != nullptr ? name : "", true);
}

void MDFFile::AddChannelToPreparedGroup(MdfChannelInfo& channel) {
  if (HasPrepared(m_prepared != nullptr, "channel")) m_prepared->AddChannel(channel);
}

void MDFFile::FlushPreparedGroup(FILE* file, bool last) {
  if (!HasPrepared(m_prepared != nullptr, "group flush")) return;
  // When placing fails (a link past 4 GiB) nothing is written; the group is dropped either way.
  if (m_prepared->PlaceData(last)) m_prepared->Write(file);
  m_prepared.reset();
}

void MDFFile::WriteHeader(MdfHeaderInfo& header, uint32_t groups, tm* start) {
  m_header.Clear();
  WriteIdBlock(m_header, "3.30", 330);
  const size_t hd = m_header.Append(kHd3Size);
  m_header.Text(hd, "HD", 2);
  m_header.U16(hd + 2, kHd3Size);
  // The header is still laid out, with the count held to 65535, so that the later calls find a
  // header.
  if (groups > kMax16) {
    m_state.Refuse("MDF 3 writer: more than 65535 data groups, file not written");
  }
  m_header.U16(hd + kHd3GroupCount, static_cast<uint16_t>(groups > kMax16 ? kMax16 : groups));

  tm now{};
  // With no start, the current UTC time fills both the texts and the stamp, so the two agree.
  if (start == nullptr) {
    const time_t t = time(nullptr);
    gmtime_r(&t, &now);
  }
  const tm& when = start != nullptr ? *start : now;
  char text[64];
  std::snprintf(text, sizeof text, "%02d:%02d:%04d", when.tm_mday, when.tm_mon + 1, when.tm_year + 1900);
  m_header.Text(hd + kHd3Date, text, 10);
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", when.tm_hour, when.tm_min, when.tm_sec);
  m_header.Text(hd + kHd3Time, text, 8);
  m_header.Text(hd + kHd3Author, header.author, kHd3TextWidth);
  m_header.Text(hd + kHd3Project, header.project, kHd3TextWidth);
  m_header.Text(hd + kHd3Subject, header.vehicle, kHd3TextWidth);
  m_header.U64(hd + kHd3StartNs, StartTimeNs(&when));
  HeaderDeclares(groups);
  // 272: the first group laid out goes right after the header.
  m_state.offset = m_header.Size();
}

void MDFFile::WriteHeaderToFile(FILE* file) {
  if (!HeaderLaidOut("header written")) return;
  // Without groups the link stays 0 rather than point at the end of the file.
  if (DeclaresGroups()) m_header.U32(kIdSize + kHd3FirstDg, static_cast<uint32_t>(m_state.offset));
  m_state.Put(file, m_header.Data(), m_header.Size());
}

void MDFFile::FlushDataGroups(FILE* file) {
  if (DroppedWithoutHeader(file, m_groups)) return;
  // Keep already linked each kept group to the next, so only the first DG link is missing.
  m_header.U32(kIdSize + kHd3FirstDg, m_groups.empty() ? 0 : static_cast<uint32_t>(m_groups.front()->Start()));
  WriteKept(file, m_header, m_groups);
}

void MDFFile::WriteValue(double* value, int bits, FILE* file) {
  // Any bits other than 32, 16 or 64 included, writes the full 8-byte double.
  if (bits == 32) {
    const float f = static_cast<float>(*value);
    m_state.Put(file, &f, sizeof f);
  } else {
    m_state.Put(file, value, sizeof *value);
  }
}

void MDFFile::WriteRecord(void* record, int size, FILE* file) {
  // A negative size fails the writer without a diagnostic line and writes nothing.
  if (__builtin_expect(size < 0, 0)) {
    m_state.failed = true;
    return;
  }
  m_state.Put(file, record, static_cast<size_t>(size));
}

// Version 3 records need no padding, so only the flush remains.
void MDFFile::FinishWritingData(FILE* file) { Flush(file); }

bool MDFFile::HasPrepared(bool prepared, const char* operation) {
  if (prepared) return true;
  // A refused group has already said why; its channels need no line each.
  if (!m_state.failed) {
    m_state.Refuse(std::string("MDF writer: ") + operation + " without a prepared group, not written");
  }
  m_state.failed = true;
  return false;
}

bool MDFFile::HeaderLaidOut(const char* operation) {
  if (m_headerLaidOut) return true;
  m_state.Refuse(std::string("MDF writer: ") + operation + " before the header was laid out, not written");
  return false;
}

bool MDFFile::GroupDeclared() {
  // Before a header the count is not known yet.
  if (!m_headerLaidOut || m_declaredGroups != 0) return true;
  m_state.Refuse("MDF writer: the header declared no data groups, group not written");
  return false;
}

void MDFFile::Flush(FILE* file) {
  // fflush reports a full disk that buffered fwrite calls may have hidden.
  if (std::fflush(file) != 0) m_state.failed = true;
}
