#pragma once
// Channel block (CN): where a channel's bits lie in a record, its data type,
// texts and conversion; and the extraction of its value from a record.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "mdf/BlockOp.h"
#include "mdf/ConversionType.h"

class CCCBlockOp;
class CCGBlockOp;

class CCNBlockOp : public CBlockOp {
 public:
  // The reader's own type codes.
  enum TypeCode : int32_t {
    kUnsignedLE = 0,
    kSignedLE = 1,
    kFloatLE = 2,
    kDoubleLE = 3,
    kUnsignedBE = 9,
    kSignedBE = 10,
    kFloatBE = 11,
    kDoubleBE = 12,
    // Version 4 data types 6 and above: strings, byte arrays, MIME samples
    // and streams, CANopen date and time. (Version 3 strings and byte arrays
    // keep their own data types 7 and 8 as codes.)
    kNotNumberV4 = 13,
  };

  CCNBlockOp(FILE* file, CBlockOp* parent);
  // Drops its share of the conversion and deletes the successor, when one is
  // still linked.
  ~CCNBlockOp() override;

  // Reads the channel and its conversion. A conversion that cannot be read
  // fails the channel. Channels that link to one conversion block share it.
  [[nodiscard]] bool ReadData(uint64_t offset, bool littleEndian) override;
  uint64_t GetSampleCount() const override;

  const std::string& GetName() const { return m_name; }
  const std::string& GetComment() const { return m_comment; }
  // The own unit, else the conversion's unit, else empty.
  std::string GetUnit() const;
  // Copies name and comment; copies the own unit, or failing that the
  // conversion's, and answers true; with neither leaves unit as it was, false.
  bool GetChannelInfo(std::string& name, std::string& unit, std::string& comment) const;
  CCCBlockOp* GetConversion() const { return m_conversion.get(); }
  // The raw values the extraction can hand the conversion: the integers
  // that the channel's bits hold, any double (NaN included) for a
  // floating-point channel, the record indices for a virtual channel, and 0
  // for a channel whose bits lie outside the record.
  RawSpan RawValues() const;
  // The text formula block (CCCBlockOp::FormulaReached) that some raw value
  // of the channel reaches, null when none: formulas are not evaluated, so
  // those values stay raw.
  const CCCBlockOp* UnevaluatedFormula() const;

  uint32_t GetByteOffset() const { return m_byteOffset; }
  uint32_t GetStartBit() const { return m_startBit; }
  uint32_t GetBitCount() const { return m_bitCount; }
  int32_t GetTypeCode() const { return m_typeCode; }
  bool IsFloat() const;
  bool IsSigned() const { return m_typeCode != kUnsignedLE && m_typeCode != kUnsignedBE; }
  // The group's master time channel: in version 4 a master, or a virtual
  // master, synchronised on time.
  bool IsTimeChannel() const { return m_isTime; }
  // A version 4 virtual channel (a virtual master or a virtual data
  // channel): it has no bits in the record, and its raw value is the index
  // of the record (0, 1, 2, ...) in its group. Only getValue with a record
  // index gives its values.
  bool IsVirtual() const { return m_isVirtual; }
  // True when the channel's values are numbers that the extraction below can
  // take out: an integer or float type of at most 64 bits. Strings, byte
  // arrays and the other types, and anything wider, hold no number.
  bool HoldsNumber() const;

  CCNBlockOp* GetNextCN() const { return m_next; }
  void SetNextCN(CCNBlockOp* next) { m_next = next; }
  uint64_t GetNextChannelOffset() const { return m_nextLink; }
  CCGBlockOp* GetChannelGroup() const;
  CCNBlockOp* GetTimeChannel() const;

  // True when the channel's bits lie inside its group's record, so that its
  // value can be taken from a record. A channel that claims bits past the end
  // of the record gives 0 from the extraction below and reads nothing.
  bool FitsInRecord() const { return m_fitsInRecord; }

  // Value extraction. p points at the channel's first byte in a record of the
  // channel's group: record + GetByteOffset() + GetStartBit() / 8.
  // The physical value: the raw value (0 for a type that has none) through
  // the conversion, when the channel has one.
  // REQUIRES: the channel is not virtual (its value needs the record index).
  double getValue(const char* p) const { return Converted(RawValue(p)); }
  // The physical value in record recordIndex of the channel's group, whose
  // bytes p points into as above: for a virtual channel the record index
  // through the conversion, p unread.
  double getValue(const char* p, uint64_t recordIndex) const {
    return Converted(m_isVirtual ? static_cast<double>(recordIndex) : RawValue(p));
  }
  // True when getValue gives the raw value the record holds as it stands:
  // a channel with bits in the record and no conversion to apply.
  bool ValueIsRaw() const { return !m_isVirtual && m_convert == Convert::kNone; }
  // The raw value with the channel's bit count and type code. An integer
  // comes as its 64 bits: an unsigned 64-bit value above INT64_MAX comes out
  // negative, and IntegerValue gives its number.
  int64_t GetInteger(const char* p) const;
  // The number that a raw integer of this channel stands for.
  double IntegerValue(int64_t raw) const {
    return IsSigned() ? static_cast<double>(raw) : static_cast<double>(static_cast<uint64_t>(raw));
  }
  // True when the raw integers of the channel can exceed INT64_MAX.
  bool HoldsUnsigned64() const { return !IsFloat() && !IsSigned() && m_bitCount >= 64; }
  double GetFloat(const char* p) const;
  // The workers behind them, with the channel's start bit.
  // REQUIRES: p points at (startBit % 8 + bitCount + 7) / 8 readable bytes,
  // at most 9 (bit counts above 64 are read as 64).
  int64_t GetInteger(const char* p, int bitCount, int typeCode) const;
  double GetFloat(const char* p, int bitCount) const;

 private:
  // How the raw value is taken from a record, settled once when the channel
  // is read so that the record loop does not decide it again for every value.
  enum class Extract : uint8_t {
    kNone,
    kFloat, kDouble, kU8, kI8, kU16, kI16, kU32, kI32, kU64, kI64,          // little-endian
    kFloatBE, kDoubleBE, kU16BE, kI16BE, kU32BE, kI32BE, kU64BE, kI64BE,    // big-endian
    kBitField,       // at most 8 bytes: m_fieldBytes, m_fieldShift, m_fieldMask
    kWideBitField,   // 9 bytes: GetInteger
  };

  // How getValue applies the conversion, settled when the channel is read.
  // Writers give every channel a conversion, most often the identity (or
  // 1 * x + 0); those cost nothing per value, and a linear one a multiply
  // and an add, instead of a call through the conversion object.
  enum class Convert : uint8_t { kNone, kLinear, kObject };

  [[nodiscard]] bool ReadV3(bool littleEndian, uint64_t& conversion);
  void SettleConversion();
  [[nodiscard]] bool ReadV4(uint64_t& conversion);
  void SettleExtraction();
  void ConvertInPlace(double& value) const;
  double Converted(double value) const {
    // A conversion that refuses the value leaves the raw value standing.
    if (m_convert == Convert::kLinear) {
      value = m_factor * value + m_offset;
    } else if (m_convert == Convert::kObject) {
      ConvertInPlace(value);
    }
    return value;
  }
  double RawValue(const char* p) const {
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    // The little-endian kinds first, as plain branches: in the record loop,
    // where the kind changes from channel to channel, they predict better
    // than the one jump of the switch.
    if (m_extract == Extract::kDouble) return LoadF64(b, true);
    if (m_extract == Extract::kFloat) return LoadF32(b, true);
    if (m_extract == Extract::kU8) return b[0];
    if (m_extract == Extract::kU16) return LoadU16(b, true);
    if (m_extract == Extract::kI16) return static_cast<int16_t>(LoadU16(b, true));
    if (m_extract == Extract::kU32) return LoadU32(b, true);
    if (m_extract == Extract::kI32) return static_cast<int32_t>(LoadU32(b, true));
    switch (m_extract) {
      case Extract::kNone: return 0.0;
      case Extract::kFloat: return LoadF32(b, true);
      case Extract::kDouble: return LoadF64(b, true);
      case Extract::kU8: return b[0];
      case Extract::kI8: return static_cast<int8_t>(b[0]);
      case Extract::kU16: return LoadU16(b, true);
      case Extract::kI16: return static_cast<int16_t>(LoadU16(b, true));
      case Extract::kU32: return LoadU32(b, true);
      case Extract::kI32: return static_cast<int32_t>(LoadU32(b, true));
      case Extract::kU64: return static_cast<double>(LoadU64(b, true));
      case Extract::kI64: return static_cast<double>(static_cast<int64_t>(LoadU64(b, true)));
      case Extract::kFloatBE: return LoadF32(b, false);
      case Extract::kDoubleBE: return LoadF64(b, false);
      case Extract::kU16BE: return LoadU16(b, false);
      case Extract::kI16BE: return static_cast<int16_t>(LoadU16(b, false));
      case Extract::kU32BE: return LoadU32(b, false);
      case Extract::kI32BE: return static_cast<int32_t>(LoadU32(b, false));
      case Extract::kU64BE: return static_cast<double>(LoadU64(b, false));
      case Extract::kI64BE: return static_cast<double>(static_cast<int64_t>(LoadU64(b, false)));
      case Extract::kBitField: return IntegerValue(BitField(b));
      case Extract::kWideBitField: break;
    }
    return IntegerValue(GetInteger(p, static_cast<int>(m_bitCount), m_typeCode));
  }
  static float LoadF32(const uint8_t* b, bool littleEndian) {
    const uint32_t bits = LoadU32(b, littleEndian);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // The bit field of GetInteger for fields within 8 bytes.
  int64_t BitField(const uint8_t* b) const {
    uint64_t v = 0;
    if (m_typeCode <= 8) {
      for (unsigned i = m_fieldBytes; i-- > 0;) v = (v << 8) | b[i];
    } else {
      for (unsigned i = 0; i < m_fieldBytes; ++i) v = (v << 8) | b[i];
    }
    v = (v >> m_fieldShift) & m_fieldMask;
    if (m_fieldSigned && (v & ~(m_fieldMask >> 1)) != 0) v |= ~m_fieldMask;
    return static_cast<int64_t>(v);
  }

  CCNBlockOp* m_next = nullptr;  // owned while linked: see ~CCNBlockOp and ~CCGBlockOp
  // shared with the file's other links to the block; null without a conversion
  std::shared_ptr<CCCBlockOp> m_conversion;
  bool m_isTime = false;
  bool m_isVirtual = false;
  int32_t m_typeCode = kUnsignedLE;
  uint32_t m_startBit = 0;
  uint32_t m_bitCount = 0;
  uint32_t m_byteOffset = 0;
  double m_sampleRate = 0.0;
  std::string m_name;
  std::string m_unit;
  std::string m_comment;
  uint64_t m_nextLink = 0;
  bool m_fitsInRecord = false;
  Extract m_extract = Extract::kNone;
  uint8_t m_fieldBytes = 0;
  uint8_t m_fieldShift = 0;
  bool m_fieldSigned = false;
  uint64_t m_fieldMask = 0;
  Convert m_convert = Convert::kNone;
  RawKind m_rawKind = RawKind::kInteger;  // a float channel's range lookups exclude the upper bound
  double m_factor = 1.0;      // kLinear: m_factor * raw + m_offset
  double m_offset = 0.0;
};
