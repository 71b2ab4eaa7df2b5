#include "mdf/MDFDataGroup_V4.h"

#include "foundation/LibUtils.h"

// Version 4 blocks of a data group. Every block: 24-byte header (char[4] id,
// 4 zero bytes, u64 length, u64 link count), its u64 links, its data.
// DG (64, 4 links):  24 next DG | 32 first CG | 40 data | 48 comment 0
//                    | 56 u8 record ID size 0 | 57 7 reserved
// CG (104, 6 links): 24 next CG 0 | 32 first CN | 40 acquisition name TX
//                    | 48 source 0 | 56 sample reduction 0 | 64 comment 0
//                    | 72 u64 record ID 1 | 80 u64 cycle count | 88 u16 flags 0
//                    | 90 u16 path separator 0 | 92 4 reserved
//                    | 96 u32 data bytes | 100 u32 invalidation bytes 0
// CN (160, 8 links): 24 next CN | 32 composition 0 | 40 name TX | 48 source 0
//                    | 56 CC | 64 data 0 | 72 unit | 80 comment
//                    | 88 u8 type | 89 u8 sync type | 90 u8 data type
//                    | 91 u8 bit offset | 92 u32 byte offset | 96 u32 bit count
//                    | 100 u32 flags | 104 u32 invalidation bit 0
//                    | 108 u8 precision | 109 reserved | 110 u16 attachments 0
//                    | 112 f64 range min | 120 f64 range max
//                    | 128..159 limits and extended limits, 0
// CC (4 + r links):  24 name 0 | 32 unit | 40 comment 0 | 48 inverse 0
//                    | 56 r references | then u8 type | u8 precision 0
//                    | u16 flags 0 | u16 reference count | u16 value count
//                    | f64 physical min 0 | f64 physical max 0 | f64 values
// TX/MD (0 links):   24 text, zero terminator, zero padding to 8
// DT (0 links):      24 records; length counts no padding
namespace {
constexpr size_t kHeader = 24;
constexpr size_t kLength = 8;
constexpr size_t kLinkCount = 16;

constexpr size_t kDgSize = 64;
constexpr uint64_t kDgLinks = 4;
constexpr size_t kDgNext = 24;
constexpr size_t kDgFirstCg = 32;
constexpr size_t kDgData = 40;

constexpr size_t kCgSize = 104;
constexpr uint64_t kCgLinks = 6;
constexpr size_t kCgFirstCn = 32;
constexpr size_t kCgAcqName = 40;
constexpr size_t kCgRecordId = 72;
constexpr size_t kCgCycleCount = 80;
constexpr size_t kCgDataBytes = 96;

constexpr size_t kCnSize = 160;
constexpr uint64_t kCnLinks = 8;
constexpr size_t kCnNext = 24;
constexpr size_t kCnName = 40;
constexpr size_t kCnConversion = 56;
constexpr size_t kCnUnit = 72;
constexpr size_t kCnComment = 80;
constexpr size_t kCnType = 88;
constexpr size_t kCnSyncType = 89;
constexpr size_t kCnDataType = 90;
constexpr size_t kCnBitOffset = 91;
constexpr size_t kCnByteOffset = 92;
constexpr size_t kCnBitCount = 96;
constexpr size_t kCnFlags = 100;
constexpr size_t kCnPrecision = 108;
constexpr size_t kCnRangeMin = 112;
constexpr size_t kCnRangeMax = 120;
constexpr uint8_t kCnMaster = 2;
constexpr uint8_t kCnSyncTime = 1;
constexpr uint32_t kCnFlagPrecision = 4;
constexpr uint32_t kCnFlagRange = 8;

constexpr uint64_t kCcFixedLinks = 4;
constexpr size_t kCcUnit = 32;
constexpr size_t kCcRefs = 56;
constexpr size_t kCcData = 24 + 8 * kCcFixedLinks;  // after the fixed links, before references
constexpr size_t kCcDataBytes = 24;  // type .. physical max
constexpr size_t kLinearSize = kHeader + 8 * kCcFixedLinks + kCcDataBytes + 16;
constexpr uint8_t kCcLinear = 1;
constexpr uint8_t kCcValueToText = 7;
// cc_ref_count is 16 bits and counts the final default reference too.
constexpr size_t kCcMaxTexts = 65534;

constexpr size_t kDtHeader = 24;

uint64_t Align8(uint64_t n) { return (n + 7) / 8 * 8; }

void Header(MdfBytes& b, size_t at, const char* id, uint64_t length, uint64_t links) {
  b.Text(at, id, 4);
  b.U64(at + kLength, length);
  b.U64(at + kLinkCount, links);
}
}  // namespace

uint64_t AppendTextBlock4(MdfBytes& bytes, const char* id, const std::string& text) {
  const uint64_t length = TextBlockLength4(text);
  const size_t at = bytes.Append(length);
  Header(bytes, at, id, length, 0);
  bytes.Text(at + kHeader, text, text.size());
  return length;
}

MDFDataGroup_V4::MDFDataGroup_V4(MdfWriteState& state, uint32_t recordBytes, uint64_t records,
                                 const std::string& name, bool recordsKnown)
    : m_state(state), m_start(state.offset), m_recordBytes(recordBytes), m_records(records),
      m_recordsKnown(recordsKnown) {
  const size_t dg = Block("##DG", kDgSize, kDgLinks);
  const uint64_t nameAt = name.empty() ? 0 : AddText(name);
  m_cg = Block("##CG", kCgSize, kCgLinks);
  m_blocks.U64(m_cg + kCgAcqName, nameAt);
  m_blocks.U64(dg + kDgFirstCg, OffsetOf(m_cg));
  m_blocks.U64(m_cg + kCgRecordId, 1);
  m_blocks.U64(m_cg + kCgCycleCount, records);
  m_blocks.U32(m_cg + kCgDataBytes, recordBytes);
}

size_t MDFDataGroup_V4::Block(const char* id, size_t length, uint64_t links) {
  const size_t at = m_blocks.Append(length);
  Header(m_blocks, at, id, length, links);
  m_state.offset = m_start + m_blocks.Size();
  return at;
}

uint64_t MDFDataGroup_V4::AddText(const std::string& text) {
  const uint64_t at = m_state.offset;
  AppendTextBlock4(m_blocks, "##TX", text);
  m_state.offset = m_start + m_blocks.Size();
  return at;
}

bool MDFDataGroup_V4::AddChannel(MdfChannelInfo& channel) {
  const uint64_t bitsBefore = uint64_t{channel.startByte} * 8 + (channel.bitOffset & 7);
  if (m_recordsKnown) {
    // Keep the channel inside its record: move it back by whole bytes.
    const uint64_t recordBits = uint64_t{m_recordBytes} * 8;
    const uint64_t end = bitsBefore + channel.bitCount;
    if (end > recordBits) {
      const uint64_t back = (end - recordBits + 7) / 8;
      if (back > channel.startByte) {
        m_state.Refuse("MDF 4 writer: channel " + channel.name + " is larger than its record, group not written");
        return false;
      }
      channel.startByte -= static_cast<uint32_t>(back);
    }
  }
  const uint64_t end = uint64_t{channel.startByte} * 8 + (channel.bitOffset & 7) + channel.bitCount;
  if (end > m_lastEndBit) m_lastEndBit = end;

  const size_t cn = Block("##CN", kCnSize, kCnLinks);
  m_blocks.U64(m_lastCn == 0 ? m_cg + kCgFirstCn : m_lastCn + kCnNext, OffsetOf(cn));
  m_lastCn = cn;
  m_blocks.U64(cn + kCnName, AddText(channel.name));
  if (!channel.comment.empty()) m_blocks.U64(cn + kCnComment, AddText(channel.comment));
  // The conversion shares the channel's unit block.
  const uint64_t unit = channel.unit.empty() ? 0 : AddText(channel.unit);
  m_blocks.U64(cn + kCnUnit, unit);

  const bool master = channel.channelType == 1;
  m_blocks.U8(cn + kCnType, master ? kCnMaster : 0);
  m_blocks.U8(cn + kCnSyncType, master ? kCnSyncTime : 0);
  m_blocks.U8(cn + kCnDataType, channel.GetV4Type());
  m_blocks.U8(cn + kCnBitOffset, channel.bitOffset & 7);
  m_blocks.U32(cn + kCnByteOffset, channel.startByte);
  m_blocks.U32(cn + kCnBitCount, channel.bitCount);
  uint32_t flags = 0;
  if (channel.decimals < 255) {
    m_blocks.U8(cn + kCnPrecision, channel.decimals);
    flags |= kCnFlagPrecision;
  }
  if (channel.maximum > channel.minimum) {
    m_blocks.F64(cn + kCnRangeMin, channel.minimum);
    m_blocks.F64(cn + kCnRangeMax, channel.maximum);
    flags |= kCnFlagRange;
  }
  m_blocks.U32(cn + kCnFlags, flags);

  const bool identity = channel.factor == 1.0 && channel.offset == 0.0;
  if (identity && channel.valueTexts.empty()) return true;
  m_blocks.U64(cn + kCnConversion, m_state.offset);
  if (!identity) {
    const size_t cc = Block("##CC", kLinearSize, kCcFixedLinks);
    m_blocks.U64(cc + kCcUnit, unit);
    const size_t data = cc + kCcData;
    m_blocks.U8(data, kCcLinear);
    m_blocks.U16(data + 6, 2);
    m_blocks.F64(data + kCcDataBytes, channel.offset);
    m_blocks.F64(data + kCcDataBytes + 8, channel.factor);
    return true;
  }
  size_t n = channel.valueTexts.size();
  if (n > kCcMaxTexts) {
    DebugOutput(("MDF 4 writer: text table of channel " + channel.name + " cut to 65534 entries").c_str());
    n = kCcMaxTexts;
  }
  const uint64_t links = kCcFixedLinks + n + 1;
  const size_t length = kHeader + 8 * links + kCcDataBytes + 8 * n;
  const size_t cc = Block("##CC", length, links);
  m_blocks.U64(cc + kCcUnit, unit);
  const size_t data = cc + kHeader + 8 * links;
  m_blocks.U8(data, kCcValueToText);
  m_blocks.U16(data + 4, static_cast<uint16_t>(n + 1));
  m_blocks.U16(data + 6, static_cast<uint16_t>(n));
  size_t i = 0;
  for (const auto& entry : channel.valueTexts) {
    if (i == n) break;
    m_blocks.F64(data + kCcDataBytes + 8 * i, entry.first);
    m_blocks.U64(cc + kCcRefs + 8 * i, AddText(entry.second));
    ++i;
  }
  return true;
}

bool MDFDataGroup_V4::CopyGroupData(const void* records, uint32_t recordBytes, uint64_t count) {
  if (m_lastEndBit > uint64_t{recordBytes} * 8 || (recordBytes != 0 && count > SIZE_MAX / recordBytes)) {
    m_state.Refuse("MDF 4 writer: records do not fit the group's channels, group not written");
    return false;
  }
  m_recordBytes = recordBytes;
  m_records = count;
  m_recordsKnown = true;
  m_blocks.U64(m_cg + kCgCycleCount, count);
  m_blocks.U32(m_cg + kCgDataBytes, recordBytes);
  const auto* bytes = static_cast<const uint8_t*>(records);
  m_copied.assign(bytes, bytes + DataBytes());
  // The next group, if one is added, links itself from here.
  PlaceData(true);
  m_state.offset = Align8(m_state.offset + DataBytes());
  return true;
}

void MDFDataGroup_V4::PlaceData(bool last) {
  const size_t dt = Block("##DT", kDtHeader, 0);
  m_blocks.U64(dt + kLength, kDtHeader + DataBytes());
  m_blocks.U64(kDgData, OffsetOf(dt));
  if (!last) {
    m_state.offset = Align8(m_state.offset + DataBytes());
    LinkNext(m_state.offset);
  }
}

void MDFDataGroup_V4::LinkNext(uint64_t offset) { m_blocks.U64(kDgNext, offset); }

void MDFDataGroup_V4::Write(FILE* file) {
  m_state.Put(file, m_blocks.Data(), m_blocks.Size());
  if (!m_copied.empty()) {
    m_state.Put(file, m_copied.data(), m_copied.size());
    WritePadding(file);
  }
}

void MDFDataGroup_V4::WritePadding(FILE* file) {
  static const uint8_t kZeros[8] = {};
  m_state.Put(file, kZeros, (8 - DataBytes() % 8) % 8);
}
