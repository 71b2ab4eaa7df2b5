#include "mdf/MDFFile_V4.h"

#include <cstdio>
#include <ctime>

#include "foundation/LibUtils.h"
#include "mdf/MDFDataGroup_V4.h"

// Header blocks of version 4 (block header: char[4] id, 4 zero bytes, u64
// length, u64 link count; then u64 links):
// ID (64): as version 3 with "4.00" and 400, bytes 24..27 zero.
// HD (104, 6 links): 24 first DG | 32 first FH | 40 channel hierarchy 0
//     | 48 attachments 0 | 56 first EV | 64 comment MD | 72 u64 start ns
//     | 80 i16 time zone 0 | 82 i16 DST 0 | 84 u8 time flags 0 | 85 u8 class 0
//     | 86 u8 flags 0 | 87 reserved | 88 f64 start angle 0 | 96 f64 distance 0
// FH (56, 2 links): 24 next FH 0 | 32 comment MD | 40 u64 time ns
//     | 48 i16 time zone 0 | 50 i16 DST 0 | 52 u8 time flags 0 | 53 3 reserved
// EV (96, 5 links): 24 next EV | 32 parent 0 | 40 range 0 | 48 name TX
//     | 56 comment TX | 64 u8 type 6 (marker) | 65 u8 sync type 1 (time)
//     | 66 u8 range type 1 | 67 u8 cause 3 | 68 u8 flags 0 | 69 3 reserved
//     | 72 u32 scopes 0 | 76 u16 attachments 0 | 78 u16 creator 0
//     | 80 i64 sync base value (microseconds) | 88 f64 sync factor 1e-6
namespace {
constexpr size_t kIdSize = 64;
constexpr size_t kHdSize = 104;
constexpr uint64_t kHdLinks = 6;
constexpr size_t kHdFirstDg = 24;
constexpr size_t kHdFirstFh = 32;
constexpr size_t kHdFirstEv = 56;
constexpr size_t kHdComment = 64;
constexpr size_t kHdStartNs = 72;

constexpr size_t kFhSize = 56;
constexpr uint64_t kFhLinks = 2;
constexpr size_t kFhComment = 32;
constexpr size_t kFhTimeNs = 40;

constexpr size_t kEvSize = 96;
constexpr uint64_t kEvLinks = 5;
constexpr size_t kEvNext = 24;
constexpr size_t kEvName = 48;
constexpr size_t kEvComment = 56;
constexpr size_t kEvType = 64;
constexpr size_t kEvSyncType = 65;
constexpr size_t kEvRangeType = 66;
constexpr size_t kEvCause = 67;
constexpr size_t kEvSyncBase = 80;
constexpr size_t kEvSyncFactor = 88;

const char kFhText[] =
    "<FHcomment>\n<TX>created</TX>\n<tool_id>Trellan</tool_id>\n<tool_vendor>Quessor</tool_vendor>\n"
    "<tool_version>3.6</tool_version>\n</FHcomment>";

size_t Block(MdfBytes& b, const char* id, size_t length, uint64_t links) {
  const size_t at = b.Append(length);
  b.Text(at, id, 4);
  b.U64(at + 8, length);
  b.U64(at + 16, links);
  return at;
}

// Truncated toward zero; a time no i64 can hold is clamped (NaN gives 0).
int64_t Microseconds(double seconds) {
  const double us = seconds * 1e6;
  if (!(us == us)) return 0;
  if (us >= 9.2e18) return INT64_MAX;
  if (us <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(us);
}

std::string HeaderComment(const MdfHeaderInfo& header) {
  std::string xml = "<HDcomment>\n<TX /><common_properties>";
  const std::pair<const char*, const std::string*> fields[] = {
      {"PROJECT", &header.project}, {"VEHICLE", &header.vehicle}, {"AUTHOR", &header.author}};
  for (const auto& field : fields) {
    if (field.second->empty()) continue;
    xml += "\n<e name=\"";
    xml += field.first;
    xml += "\">";
    xml += XMLEncode(*field.second);
    xml += "</e>\n";
  }
  xml += "</common_properties>\n</HDcomment>";
  return xml;
}
}  // namespace

MDFFile_V4::MDFFile_V4() : m_fhTimeNs(StartTimeNs(nullptr)) {}
MDFFile_V4::~MDFFile_V4() = default;

int MDFFile_V4::GetMdfVersion() const { return 4; }

void MDFFile_V4::AddMarker(const MdfMarker& marker) { m_markers.push_back(marker); }

void MDFFile_V4::WriteHeader(MdfHeaderInfo& header, uint32_t groups, tm* start) {
  // Every block is laid out here, in file order, so its links are final.
  m_header.Clear();
  WriteIdBlock(m_header, "4.00", 400);
  const size_t hd = Block(m_header, "##HD", kHdSize, kHdLinks);
  m_header.U64(hd + kHdComment, m_header.Size());
  AppendTextBlock4(m_header, "##MD", HeaderComment(header));
  m_header.U64(hd + kHdFirstFh, m_header.Size());
  const size_t fh = Block(m_header, "##FH", kFhSize, kFhLinks);
  m_header.U64(fh + kFhComment, m_header.Size());
  m_header.U64(fh + kFhTimeNs, m_fhTimeNs);
  AppendTextBlock4(m_header, "##MD", kFhText);
  // The start field has no "none": a start it cannot hold would be another.
  const int64_t seconds = UnixSeconds(start);
  if (seconds < 0 || seconds > kLastNanosecondSecond) {
    m_state.Refuse("MDF 4 writer: a start before 1970 or after 2554, which the header cannot hold, file not written");
  }
  m_header.U64(hd + kHdStartNs, StartTimeNs(start));

  if (!m_markers.empty()) m_header.U64(hd + kHdFirstEv, m_header.Size());
  for (size_t i = 0; i < m_markers.size(); ++i) {
    const MdfMarker& marker = m_markers[i];
    const size_t ev = Block(m_header, "##EV", kEvSize, kEvLinks);
    m_header.U64(ev + kEvName, m_header.Size());
    AppendTextBlock4(m_header, "##TX", marker.name);
    m_header.U64(ev + kEvComment, m_header.Size());
    AppendTextBlock4(m_header, "##TX", marker.comment);
    if (i + 1 < m_markers.size()) m_header.U64(ev + kEvNext, m_header.Size());
    m_header.U8(ev + kEvType, 6);
    m_header.U8(ev + kEvSyncType, 1);
    m_header.U8(ev + kEvRangeType, 1);
    m_header.U8(ev + kEvCause, 3);
    m_header.I64(ev + kEvSyncBase, Microseconds(marker.time));
    m_header.F64(ev + kEvSyncFactor, 1e-6);
  }
  HeaderDeclares(groups);
  m_state.offset = m_header.Size();
}

void MDFFile_V4::WriteHeaderToFile(FILE* file) {
  if (!HeaderLaidOut("header written")) return;
  // Without groups the link stays 0 rather than point at the end of the file.
  if (DeclaresGroups()) m_header.U64(kIdSize + kHdFirstDg, m_state.offset);
  m_state.Put(file, m_header.Data(), m_header.Size());
}

MDFDataGroup* MDFFile_V4::AddChannelGroup(uint32_t channels, const char* name) {
  (void)channels;
  if (!GroupDeclared()) return nullptr;
  return Keep(m_groups, std::make_unique<MDFDataGroup_V4>(m_state, 0, 0, name != nullptr ? name : "", false));
}

void MDFFile_V4::PrepareDataGroup(uint32_t recordBytes, uint64_t records, uint32_t channels,
                                  const char* name) {
  (void)channels;
  m_prepared.reset();
  if (!GroupDeclared()) return;
  // The data block's length must not wrap (the offset has to stay exact too).
  if (recordBytes != 0 && records > (UINT64_MAX / 2) / recordBytes) {
    m_state.Refuse("MDF 4 writer: the group's records exceed the file size limit, group not written");
    return;
  }
  m_prepared = std::make_unique<MDFDataGroup_V4>(m_state, recordBytes, records, name != nullptr ? name : "", true);
}

void MDFFile_V4::AddChannelToPreparedGroup(MdfChannelInfo& channel) {
  if (HasPrepared(m_prepared != nullptr, "channel")) m_prepared->AddChannel(channel);
}

void MDFFile_V4::FlushPreparedGroup(FILE* file, bool last) {
  if (!HasPrepared(m_prepared != nullptr, "group flush")) return;
  m_prepared->PlaceData(last);
  m_prepared->Write(file);
}

void MDFFile_V4::FinishWritingData(FILE* file) {
  if (m_prepared) m_prepared->WritePadding(file);
  m_prepared.reset();
  Flush(file);
}

void MDFFile_V4::FlushDataGroups(FILE* file) {
  if (DroppedWithoutHeader(file, m_groups)) return;
  m_header.U64(kIdSize + kHdFirstDg, m_groups.empty() ? 0 : m_groups.front()->Start());
  WriteKept(file, m_header, m_groups);
}
