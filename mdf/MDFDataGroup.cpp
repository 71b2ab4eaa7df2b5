#include "mdf/MDFDataGroup.h"

#include <cstring>

#include "foundation/LibUtils.h"

// Version 3 blocks of a data group (little-endian, u32 links):
// DG (28):  0 "DG" u16 28 | 4 next DG | 8 first CG | 12 trigger 0 | 16 data
//           | 20 u16 channel groups 1 | 22 u16 record IDs 0 | 24 u32 reserved 0
// CG (26):  0 "CG" u16 26 | 4 next CG 0 | 8 first CN | 12 comment (name TX)
//           | 16 u16 record ID 1 | 18 u16 channels | 20 u16 record bytes | 22 u32 records
// CN (228): 0 "CN" u16 228 | 4 next CN | 8 CC | 12 extension 0 | 16 dependency 0
//           | 20 comment 0 | 24 u16 channel type | 26 char[32] short name
//           | 58 char[128] description | 186 u16 start offset in bits
//           | 188 u16 bits | 190 u16 data type | 192 u16 range valid
//           | 194 f64 minimum | 202 f64 maximum | 210 f64 sampling rate 0
//           | 218 long name TX | 222 display name 0 | 226 u16 additional byte offset
// CC (46 + parameters): 0 "CC" u16 size | 4 u16 range valid 0 | 6 f64 min 0
//           | 14 f64 max 0 | 22 char[20] unit | 42 u16 formula | 44 u16 count
//           | 46 linear: f64 P1 (offset), f64 P2 (factor);
//           |    text table: count x (f64 raw value, char[32] text)
// TX (5 + text): 0 "TX" u16 size | 4 text, zero terminator
namespace {
constexpr size_t kDgSize = 28;
constexpr size_t kDgNext = 4;
constexpr size_t kDgFirstCg = 8;
constexpr size_t kDgData = 16;
constexpr size_t kDgGroupCount = 20;

constexpr size_t kCgSize = 26;
constexpr size_t kCgFirstCn = 8;
constexpr size_t kCgComment = 12;
constexpr size_t kCgRecordId = 16;
constexpr size_t kCgChannels = 18;
constexpr size_t kCgRecordBytes = 20;
constexpr size_t kCgRecords = 22;

constexpr size_t kCnSize = 228;
constexpr size_t kCnNext = 4;
constexpr size_t kCnConversion = 8;
constexpr size_t kCnChannelType = 24;
constexpr size_t kCnShortName = 26;
constexpr size_t kCnShortNameText = 31;
constexpr size_t kCnDescription = 58;
constexpr size_t kCnDescriptionText = 127;
constexpr size_t kCnStartBit = 186;
constexpr size_t kCnBitCount = 188;
constexpr size_t kCnDataType = 190;
constexpr size_t kCnRangeValid = 192;
constexpr size_t kCnMinimum = 194;
constexpr size_t kCnMaximum = 202;
constexpr size_t kCnLongName = 218;
constexpr size_t kCnByteOffset = 226;

constexpr size_t kCcFixed = 46;
constexpr size_t kCcUnit = 22;
constexpr size_t kCcUnitText = 19;
constexpr size_t kCcFormula = 42;
constexpr size_t kCcCount = 44;
constexpr size_t kCcParams = 46;
constexpr uint16_t kFormulaLinear = 0;
constexpr uint16_t kFormulaTextTable = 11;
constexpr size_t kCcEntry = 40;
constexpr size_t kCcEntryText = 31;
// The CC size field is 16 bits wide.
constexpr size_t kCcMaxEntries = (65535 - kCcFixed) / kCcEntry;

// The TX size field is 16 bits wide: 4 header bytes, the text, a terminator.
constexpr size_t kTxMaxText = 65535 - 5;
// Kept after a group's name for the readers that look for it there.
const char kGroupNameTrailer[] = "time";

constexpr uint64_t kMaxLink = UINT32_MAX;
constexpr uint32_t kMaxStartBit = 65535;

void Header(MdfBytes& b, size_t at, const char* id, size_t size) {
  b.Text(at, id, 2);
  b.U16(at + 2, static_cast<uint16_t>(size));
}

// The sizes below are what AddText, AddChannel and the constructor lay out;
// Mdf3Layout predicts a file from them, so the two cannot drift apart.
size_t TextLength(const std::string& text) { return text.size() < kTxMaxText ? text.size() : kTxMaxText; }
size_t TextBlockBytes(const std::string& text) { return TextLength(text) + 5; }
bool HasLongName(const MdfChannelInfo& channel) { return channel.name.size() > kCnShortNameText; }
size_t TextTableEntries(const MdfChannelInfo& channel) {
  return channel.valueTexts.size() < kCcMaxEntries ? channel.valueTexts.size() : kCcMaxEntries;
}
// 0: the channel has no CC.
size_t ConversionBytes(const MdfChannelInfo& channel) {
  if (!channel.valueTexts.empty()) return kCcFixed + kCcEntry * TextTableEntries(channel);
  if (channel.unit.empty() && channel.factor == 1.0 && channel.offset == 0.0) return 0;
  return kCcFixed + 16;
}
}  // namespace

uint64_t MDFDataGroup_V3::GroupBlockBytes(const std::string& name) {
  const uint64_t texts = name.empty() ? 0 : TextBlockBytes(name) + TextBlockBytes(kGroupNameTrailer);
  return kDgSize + texts + kCgSize;
}

uint64_t MDFDataGroup_V3::ChannelBlockBytes(const MdfChannelInfo& channel) {
  return kCnSize + (HasLongName(channel) ? TextBlockBytes(channel.name) : 0) + ConversionBytes(channel);
}

MDFDataGroup_V3::MDFDataGroup_V3(MdfWriteState& state, uint32_t recordBytes, uint64_t records,
                                 const std::string& name, bool recordsKnown)
    : m_state(state), m_start(state.offset), m_recordBytes(recordBytes), m_records(records),
      m_recordsKnown(recordsKnown) {
  const size_t dg = Block(kDgSize);
  Header(m_blocks, dg, "DG", kDgSize);
  m_blocks.U16(dg + kDgGroupCount, 1);
  size_t comment = 0;
  if (!name.empty()) {
    comment = m_blocks.Size();
    AddText(name);
    AddText(kGroupNameTrailer);
  }
  m_cg = Block(kCgSize);
  m_blocks.U32(dg + kDgFirstCg, static_cast<uint32_t>(OffsetOf(m_cg)));
  Header(m_blocks, m_cg, "CG", kCgSize);
  if (!name.empty()) m_blocks.U32(m_cg + kCgComment, static_cast<uint32_t>(OffsetOf(comment)));
  m_blocks.U16(m_cg + kCgRecordId, 1);
  m_blocks.U16(m_cg + kCgRecordBytes, static_cast<uint16_t>(recordBytes));
  m_blocks.U32(m_cg + kCgRecords, static_cast<uint32_t>(records));
}

size_t MDFDataGroup_V3::Block(size_t count) {
  const size_t at = m_blocks.Append(count);
  m_state.offset = m_start + m_blocks.Size();
  return at;
}

void MDFDataGroup_V3::AddText(const std::string& text) {
  const size_t at = Block(TextBlockBytes(text));
  Header(m_blocks, at, "TX", TextBlockBytes(text));
  m_blocks.Text(at + 4, text, TextLength(text));
}

bool MDFDataGroup_V3::AddChannel(MdfChannelInfo& channel) {
  if (m_channels >= 65535) {
    m_state.Refuse("MDF 3 writer: more than 65535 channels in a group, channel " + channel.name +
                   " not written");
    return false;
  }
  const uint64_t firstBit = uint64_t{channel.startByte} * 8 + (channel.bitOffset & 7);
  const uint64_t endBit = firstBit + channel.bitCount;
  if (m_recordsKnown && endBit > uint64_t{m_recordBytes} * 8) {
    m_state.Refuse("MDF 3 writer: channel " + channel.name + " ends past its record, group not written");
    return false;
  }
  if (endBit > m_lastEndBit) m_lastEndBit = endBit;
  ++m_channels;
  m_blocks.U16(m_cg + kCgChannels, static_cast<uint16_t>(m_channels));

  const size_t cn = Block(kCnSize);
  m_blocks.U32(m_lastCn == 0 ? m_cg + kCgFirstCn : m_lastCn + kCnNext, static_cast<uint32_t>(OffsetOf(cn)));
  m_lastCn = cn;
  Header(m_blocks, cn, "CN", kCnSize);
  m_blocks.U16(cn + kCnChannelType, channel.channelType);
  m_blocks.Text(cn + kCnShortName, channel.name, kCnShortNameText);
  m_blocks.Text(cn + kCnDescription, channel.comment, kCnDescriptionText);
  // The start offset in bits is 16 bits wide; a channel further on is placed
  // by the additional byte offset, which readers add to it.
  if (firstBit <= kMaxStartBit) {
    m_blocks.U16(cn + kCnStartBit, static_cast<uint16_t>(firstBit));
  } else {
    m_blocks.U16(cn + kCnStartBit, channel.bitOffset & 7);
    m_blocks.U16(cn + kCnByteOffset, static_cast<uint16_t>(channel.startByte));
  }
  m_blocks.U16(cn + kCnBitCount, channel.bitCount);
  m_blocks.U16(cn + kCnDataType, channel.GetV3Type());
  if (channel.maximum > channel.minimum) {
    m_blocks.U16(cn + kCnRangeValid, 1);
    m_blocks.F64(cn + kCnMinimum, channel.minimum);
    m_blocks.F64(cn + kCnMaximum, channel.maximum);
  }
  if (HasLongName(channel)) {
    m_blocks.U32(cn + kCnLongName, static_cast<uint32_t>(m_state.offset));
    AddText(channel.name);
  }

  const size_t size = ConversionBytes(channel);
  if (size == 0) return true;
  const bool texts = !channel.valueTexts.empty();
  const size_t entries = TextTableEntries(channel);
  if (entries < channel.valueTexts.size()) {
    DebugOutput(("MDF 3 writer: text table of channel " + channel.name + " cut to 1637 entries").c_str());
  }
  const size_t cc = Block(size);
  m_blocks.U32(cn + kCnConversion, static_cast<uint32_t>(OffsetOf(cc)));
  Header(m_blocks, cc, "CC", size);
  m_blocks.Text(cc + kCcUnit, channel.unit.empty() ? std::string("-") : channel.unit, kCcUnitText);
  if (texts) {
    m_blocks.U16(cc + kCcFormula, kFormulaTextTable);
    m_blocks.U16(cc + kCcCount, static_cast<uint16_t>(entries));
    size_t at = cc + kCcParams;
    for (const auto& entry : channel.valueTexts) {
      if (at == cc + size) break;
      m_blocks.F64(at, entry.first);
      m_blocks.Text(at + 8, entry.second, kCcEntryText);
      at += kCcEntry;
    }
  } else {
    m_blocks.U16(cc + kCcFormula, kFormulaLinear);
    m_blocks.U16(cc + kCcCount, 2);
    m_blocks.F64(cc + kCcParams, channel.offset);
    m_blocks.F64(cc + kCcParams + 8, channel.factor);
  }
  return true;
}

bool MDFDataGroup_V3::CopyGroupData(const void* records, uint32_t recordBytes, uint64_t count) {
  if (recordBytes > 65535 || count > UINT32_MAX || m_lastEndBit > uint64_t{recordBytes} * 8) {
    m_state.Refuse("MDF 3 writer: records do not fit the group's channels or sizes, group not written");
    return false;
  }
  m_recordBytes = recordBytes;
  m_records = count;
  m_recordsKnown = true;
  m_blocks.U16(m_cg + kCgRecordBytes, static_cast<uint16_t>(recordBytes));
  m_blocks.U32(m_cg + kCgRecords, static_cast<uint32_t>(count));
  const auto* bytes = static_cast<const uint8_t*>(records);
  m_copied.assign(bytes, bytes + uint64_t{recordBytes} * count);
  // Whether a group follows is known only when the next one is added, which
  // links itself from here; its links must fit as well.
  return PlaceRecords(true);
}

bool MDFDataGroup_V3::PlaceData(bool last) {
  if (!PlaceRecords(!last)) return false;
  if (!last) LinkNext(m_state.offset);
  return true;
}

bool MDFDataGroup_V3::PlaceRecords(bool more) {
  const uint64_t data = m_state.offset;
  const uint64_t end = data + uint64_t{m_recordBytes} * m_records;
  if ((more ? end : data) > kMaxLink) {
    m_state.Refuse("MDF 3 writer: the file passes 4 GiB, group not written");
    return false;
  }
  m_blocks.U32(kDgData, static_cast<uint32_t>(data));
  if (more) m_state.offset = end;
  return true;
}

void MDFDataGroup_V3::LinkNext(uint64_t offset) { m_blocks.U32(kDgNext, static_cast<uint32_t>(offset)); }

void MDFDataGroup_V3::Write(FILE* file) {
  m_state.Put(file, m_blocks.Data(), m_blocks.Size());
  // A prepared group has no records kept here, and an empty vector's data()
  // may be null.
  if (!m_copied.empty()) m_state.Put(file, m_copied.data(), m_copied.size());
}
