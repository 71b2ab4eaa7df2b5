#include "mdf/CNBlockOp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "mdf/CCBlockOp.h"
#include "mdf/CGBlockOp.h"
#include "mdf/One2One.h"
#include "mdf/TXBlockOp.h"

// CN block, version 3 (fixed part 228 bytes, file byte order):
//   0    char[2]+u16  "CN", length
//   4    u32          next channel
//   8    u32          conversion (CC)
//   12   u32          source extension           (not read)
//   16   u32          dependency                 (not read)
//   20   u32          comment (TX)
//   24   u16          channel type: 0 data, 1 time
//   26   char[32]     short name
//   58   char[128]    description
//   186  u16          start offset (first bit)
//   188  u16          number of bits
//   190  u16          signal data type
//   192  u16          value range valid          (not read)
//   194  2 x f64      minimum, maximum           (not read)
//   210  f64          sampling rate (host order)
//   218  u32          long name (TX)
//   222  u32          display name (TX)          (not read)
//   226  u16          additional byte offset
// CN block, version 4 (little-endian; link count n >= 8):
//   0       24   "##CN" header
//   24      u64  next channel
//   32      u64  composition                     (not used)
//   40      u64  name (TX)
//   48      u64  source                          (not used)
//   56      u64  conversion (CC)
//   64      u64  signal data                     (not used)
//   72      u64  unit (TX or MD)
//   80      u64  comment (TX or MD)
//   88      (n-8) x u64 further links            (skipped)
//   24+8n   u8   channel type (2: master, 3: virtual master, 6: virtual data)
//   25+8n   u8   synchronisation type (1: time)
//   26+8n   u8   data type
//   27+8n   u8   bit offset
//   28+8n   u32  byte offset
//   32+8n   u32  bit count
namespace {
constexpr size_t kCn3FixedSize = 228;
constexpr size_t kCn3Next = 4;
constexpr size_t kCn3Conversion = 8;
constexpr size_t kCn3Comment = 20;
constexpr size_t kCn3ChannelType = 24;
constexpr size_t kCn3ShortName = 26;
constexpr size_t kCn3ShortNameWidth = 32;
constexpr size_t kCn3Description = 58;
constexpr size_t kCn3DescriptionWidth = 128;
constexpr size_t kCn3StartOffset = 186;
constexpr size_t kCn3BitCount = 188;
constexpr size_t kCn3DataType = 190;
constexpr size_t kCn3SampleRate = 210;
constexpr size_t kCn3LongName = 218;
constexpr size_t kCn3ByteOffset = 226;
constexpr uint16_t kCn3TimeChannel = 1;

constexpr uint64_t kCn4Links = 8;
constexpr size_t kCn4Next = 0;
constexpr size_t kCn4Name = 2;
constexpr size_t kCn4Conversion = 4;
constexpr size_t kCn4Unit = 6;
constexpr size_t kCn4Comment = 7;
constexpr uint8_t kCn4Master = 2;
constexpr uint8_t kCn4VirtualMaster = 3;
constexpr uint8_t kCn4VirtualData = 6;
constexpr uint8_t kCn4SyncTime = 1;

int32_t TypeCodeV3(uint16_t dataType, bool littleEndian) {
  if (dataType <= 3) return littleEndian ? dataType : dataType + 9;
  if (dataType <= 12) return dataType;
  return dataType - 13;  // 13 to 16: the integer and float types, explicitly little-endian
}

int32_t TypeCodeV4(uint8_t dataType, uint32_t bitCount) {
  switch (dataType) {
    case 0: return CCNBlockOp::kUnsignedLE;
    case 1: return CCNBlockOp::kUnsignedBE;
    case 2: return CCNBlockOp::kSignedLE;
    case 3: return CCNBlockOp::kSignedBE;
    case 4: return bitCount == 64 ? CCNBlockOp::kDoubleLE : CCNBlockOp::kFloatLE;
    case 5: return bitCount == 64 ? CCNBlockOp::kDoubleBE : CCNBlockOp::kFloatBE;
    default: return CCNBlockOp::kNotNumberV4;  // strings, byte arrays and the rest
  }
}

// Drops trailing blanks, CRs, LFs and tabs, unless the name holds nothing else.
void TrimName(std::string& name) {
  const size_t last = name.find_last_not_of(" \r\n\t");
  if (last != std::string::npos) name.erase(last + 1);
}
}  // namespace

CCNBlockOp::CCNBlockOp(FILE* file, CBlockOp* parent) : CBlockOp("CN", file, parent) {}

CCNBlockOp::~CCNBlockOp() {
  // The successors are deleted here one by one, not by recursion, so that a
  // long channel chain cannot exhaust the stack.
  CCNBlockOp* next = m_next;
  m_next = nullptr;
  while (next != nullptr) {
    CCNBlockOp* after = next->m_next;
    next->m_next = nullptr;
    delete next;
    next = after;
  }
}

bool CCNBlockOp::ReadData(uint64_t offset, bool littleEndian) {
  BLOCKHEAD head;
  if (ReadBlock(&head, offset, littleEndian) == 0) return false;
  uint64_t conversion = 0;
  if (IsVersion4() ? !ReadV4(conversion) : !ReadV3(littleEndian, conversion)) return false;
  if (m_nextLink != 0 && !m_stream->IsInside(m_nextLink)) return false;

  const CCGBlockOp* group = GetChannelGroup();
  const uint64_t lastByte =
      uint64_t{m_byteOffset} + (uint64_t{m_startBit} + uint64_t{m_bitCount} + 7) / 8;
  m_fitsInRecord = group != nullptr && lastByte <= group->GetDataRecordSize();
  SettleExtraction();

  if (conversion == 0) return true;
  m_conversion = CCCBlockOp::ReadShared(this, conversion, littleEndian);
  if (!m_conversion) return false;
  SettleConversion();
  return true;
}

void CCNBlockOp::SettleConversion() {
  m_rawKind = IsFloat() ? RawKind::kFloat : RawKind::kInteger;
  m_convert = Convert::kObject;
  const CConversionType* conversion = m_conversion->GetConversion();
  // A block that made no conversion leaves every value as it is, and so
  // does the identity.
  if (conversion == nullptr || dynamic_cast<const COne2One*>(conversion) != nullptr) {
    m_convert = Convert::kNone;
  } else if (m_conversion->GetLinearFormula(m_factor, m_offset)) {
    // 1 * x + 0 differs from x only for -0, which compares equal to 0.
    m_convert = m_factor == 1.0 && m_offset == 0.0 ? Convert::kNone : Convert::kLinear;
  }
}

bool CCNBlockOp::ReadV3(bool littleEndian, uint64_t& conversion) {
  uint8_t fixed[kCn3FixedSize];
  if (!ReadFixedPart(fixed, sizeof fixed)) return false;
  m_nextLink = LoadU32(fixed + kCn3Next, littleEndian);
  conversion = LoadU32(fixed + kCn3Conversion, littleEndian);
  const uint64_t comment = LoadU32(fixed + kCn3Comment, littleEndian);
  m_isTime = LoadU16(fixed + kCn3ChannelType, littleEndian) == kCn3TimeChannel;
  m_startBit = LoadU16(fixed + kCn3StartOffset, littleEndian);
  m_bitCount = LoadU16(fixed + kCn3BitCount, littleEndian);
  m_byteOffset = LoadU16(fixed + kCn3ByteOffset, littleEndian);
  std::memcpy(&m_sampleRate, fixed + kCn3SampleRate, sizeof m_sampleRate);
  m_typeCode = TypeCodeV3(LoadU16(fixed + kCn3DataType, littleEndian), littleEndian);

  const uint64_t longName = LoadU32(fixed + kCn3LongName, littleEndian);
  if (longName != 0) {
    (void)CTXBlockOp::ReadText(this, longName, littleEndian, m_name);
  } else {
    m_name = LoadText(fixed + kCn3ShortName, kCn3ShortNameWidth);
  }
  if (comment != 0) {
    (void)CTXBlockOp::ReadText(this, comment, littleEndian, m_comment);
  } else {
    m_comment = LoadText(fixed + kCn3Description, kCn3DescriptionWidth);
  }
  return true;
}

bool CCNBlockOp::ReadV4(uint64_t& conversion) {
  if (m_linkCount < kCn4Links) return false;
  uint64_t links[kCn4Links];
  for (uint64_t& link : links) {
    if (!ReadU64(link, true)) return false;
  }
  uint8_t types[4];  // channel type, synchronisation type, data type, bit offset
  uint32_t byteOffset = 0;
  uint32_t bitCount = 0;
  if (!SkipBytes((m_linkCount - kCn4Links) * 8) || !ReadBytes(types, sizeof types) ||
      !ReadU32(byteOffset, true) || !ReadU32(bitCount, true)) {
    return false;
  }
  m_nextLink = links[kCn4Next];
  conversion = links[kCn4Conversion];
  m_isVirtual = types[0] == kCn4VirtualMaster || types[0] == kCn4VirtualData;
  m_isTime = (types[0] == kCn4Master || types[0] == kCn4VirtualMaster) && types[1] == kCn4SyncTime;
  if (m_isVirtual) {
    // A virtual channel has no bits in the record: its raw value is the
    // record index, an unsigned integer, whatever position and data type
    // the block states. Taking none keeps every caller's pointer inside the
    // record.
    m_typeCode = kUnsignedLE;
  } else {
    m_startBit = types[3];
    m_byteOffset = byteOffset;
    m_bitCount = bitCount;
    m_typeCode = TypeCodeV4(types[2], bitCount);
  }

  if (CTXBlockOp::ReadText(this, links[kCn4Name], true, m_name)) TrimName(m_name);
  (void)CTXBlockOp::ReadText(this, links[kCn4Unit], true, m_unit);
  (void)CTXBlockOp::ReadText(this, links[kCn4Comment], true, m_comment);
  return true;
}

uint64_t CCNBlockOp::GetSampleCount() const {
  const CCGBlockOp* group = GetChannelGroup();
  return group != nullptr ? group->GetRecordCount() : 0;
}

std::string CCNBlockOp::GetUnit() const {
  if (!m_unit.empty()) return m_unit;
  if (m_conversion) return m_conversion->GetUnit();
  return std::string();
}

bool CCNBlockOp::GetChannelInfo(std::string& name, std::string& unit, std::string& comment) const {
  name = m_name;
  comment = m_comment;
  if (!m_unit.empty()) {
    unit = m_unit;
    return true;
  }
  if (m_conversion) {
    unit = m_conversion->GetUnit();
    return true;
  }
  return false;
}

bool CCNBlockOp::IsFloat() const {
  return m_typeCode == kFloatLE || m_typeCode == kDoubleLE || m_typeCode == kFloatBE ||
         m_typeCode == kDoubleBE;
}

RawSpan CCNBlockOp::RawValues() const {
  RawSpan span;
  span.kind = IsFloat() ? RawKind::kFloat : RawKind::kInteger;
  if (m_isVirtual) {
    span.highest = std::ldexp(1.0, 64);
  } else if (!m_fitsInRecord) {
    // The extraction gives 0.
  } else if (IsFloat()) {
    span.lowest = -std::numeric_limits<double>::infinity();
    span.highest = std::numeric_limits<double>::infinity();
    span.nan = true;
  } else if (m_bitCount > 0) {
    const int bits = static_cast<int>(std::min<uint32_t>(m_bitCount, 64));
    span.lowest = IsSigned() ? -std::ldexp(1.0, bits - 1) : 0.0;
    span.highest = (IsSigned() ? std::ldexp(1.0, bits - 1) : std::ldexp(1.0, bits)) - 1.0;
  }
  return span;
}

const CCCBlockOp* CCNBlockOp::UnevaluatedFormula() const {
  return m_conversion ? m_conversion->FormulaReached(RawValues()) : nullptr;
}

bool CCNBlockOp::HoldsNumber() const {
  switch (m_typeCode) {
    case kUnsignedLE: case kSignedLE: case kFloatLE: case kDoubleLE:
    case kUnsignedBE: case kSignedBE: case kFloatBE: case kDoubleBE:
      return m_bitCount <= 64;
    default:
      return false;
  }
}

CCGBlockOp* CCNBlockOp::GetChannelGroup() const { return dynamic_cast<CCGBlockOp*>(m_parent); }

CCNBlockOp* CCNBlockOp::GetTimeChannel() const {
  const CCGBlockOp* group = GetChannelGroup();
  if (group == nullptr) return nullptr;
  for (CCNBlockOp* channel = group->GetFirstCN(); channel != nullptr; channel = channel->m_next) {
    if (channel->m_isTime) return channel;
  }
  return nullptr;
}

void CCNBlockOp::ConvertInPlace(double& value) const { (void)m_conversion->GetPhyVal(value, m_rawKind); }

// The extraction of getValue, by type code, bit count and start bit: floats
// of 32 or 64 bits, aligned integers of 8 to 64 bits, and bit fields; nothing
// for other types, and nothing for a channel whose bits lie outside its record.
void CCNBlockOp::SettleExtraction() {
  m_extract = Extract::kNone;
  if (!m_fitsInRecord) return;
  const bool bigEndian = m_typeCode > 8;
  const bool aligned = m_startBit % 8 == 0;
  switch (m_typeCode) {
    case kFloatLE:
    case kDoubleLE:
    case kFloatBE:
    case kDoubleBE:
      if (m_bitCount == 32) m_extract = bigEndian ? Extract::kFloatBE : Extract::kFloat;
      if (m_bitCount == 64) m_extract = bigEndian ? Extract::kDoubleBE : Extract::kDouble;
      return;
    case kUnsignedLE:
    case kSignedLE:
    case kUnsignedBE:
    case kSignedBE:
      break;
    default:
      return;
  }
  const bool isSigned = IsSigned();
  if (aligned && m_bitCount == 8) {
    m_extract = isSigned ? Extract::kI8 : Extract::kU8;
  } else if (aligned && m_bitCount == 16) {
    m_extract = isSigned ? (bigEndian ? Extract::kI16BE : Extract::kI16)
                         : (bigEndian ? Extract::kU16BE : Extract::kU16);
  } else if (aligned && m_bitCount == 32) {
    m_extract = isSigned ? (bigEndian ? Extract::kI32BE : Extract::kI32)
                         : (bigEndian ? Extract::kU32BE : Extract::kU32);
  } else if (aligned && m_bitCount == 64) {
    m_extract = isSigned ? (bigEndian ? Extract::kI64BE : Extract::kI64)
                         : (bigEndian ? Extract::kU64BE : Extract::kU64);
  } else if (m_bitCount == 0) {
    m_extract = Extract::kWideBitField;  // GetInteger answers 0
  } else {
    const unsigned shift = m_startBit % 8;
    const unsigned bits = m_bitCount > 64 ? 64u : m_bitCount;
    const unsigned bytes = (shift + bits + 7) / 8;
    if (bytes > 8) {
      m_extract = Extract::kWideBitField;
      return;
    }
    m_extract = Extract::kBitField;
    m_fieldBytes = static_cast<uint8_t>(bytes);
    m_fieldShift = static_cast<uint8_t>(shift);
    m_fieldMask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    m_fieldSigned = isSigned && bits < 64;
  }
}

int64_t CCNBlockOp::GetInteger(const char* p) const {
  return m_fitsInRecord ? GetInteger(p, static_cast<int>(m_bitCount), m_typeCode) : 0;
}

double CCNBlockOp::GetFloat(const char* p) const {
  return m_fitsInRecord ? GetFloat(p, static_cast<int>(m_bitCount)) : 0.0;
}

double CCNBlockOp::GetFloat(const char* p, int bitCount) const {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  const bool littleEndian = m_typeCode <= 8;
  if (bitCount == 32) {
    const uint32_t bits = LoadU32(b, littleEndian);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  if (bitCount == 64) return LoadF64(b, littleEndian);
  return 0.0;
}

int64_t CCNBlockOp::GetInteger(const char* p, int bitCount, int typeCode) const {
  if (bitCount <= 0) return 0;
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  const bool littleEndian = typeCode <= 8;
  const bool isSigned = typeCode != kUnsignedLE && typeCode != kUnsignedBE;

  if (m_startBit % 8 == 0) {
    switch (bitCount) {
      case 8:
        return isSigned ? int64_t{static_cast<int8_t>(b[0])} : int64_t{b[0]};
      case 16: {
        const uint16_t v = LoadU16(b, littleEndian);
        return isSigned ? int64_t{static_cast<int16_t>(v)} : int64_t{v};
      }
      case 32: {
        const uint32_t v = LoadU32(b, littleEndian);
        return isSigned ? int64_t{static_cast<int32_t>(v)} : int64_t{v};
      }
      case 64:
        return static_cast<int64_t>(LoadU64(b, littleEndian));
      default:
        break;
    }
  }

  // A bit field: assemble the bytes that hold it (the first byte least
  // significant in a little-endian type, most significant in a big-endian
  // one), shift out the bits below the field and keep its bits. Fields wider
  // than 64 bits are cut to their first 64.
  const unsigned shift = m_startBit % 8;
  const unsigned bits = bitCount > 64 ? 64u : static_cast<unsigned>(bitCount);
  const unsigned bytes = (shift + bits + 7) / 8;  // at most 9
  unsigned __int128 assembled = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    if (littleEndian) {
      assembled |= static_cast<unsigned __int128>(b[i]) << (8 * i);
    } else {
      assembled = (assembled << 8) | b[i];
    }
  }
  uint64_t value = static_cast<uint64_t>(assembled >> shift);
  if (bits < 64) {
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    value &= mask;
    if (isSigned && (value >> (bits - 1)) != 0) value |= ~mask;
  }
  return static_cast<int64_t>(value);
}
