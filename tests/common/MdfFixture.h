#pragma once
// Builds small MDF files byte by byte for tests: version 3 (little- or
// big-endian) and version 4 (one DT block or DL lists of DT blocks), with
// header, data groups, channel groups, channels, texts, conversion blocks and
// record data. Build() returns the offset of every block it wrote, and the
// constants below give each field's offset within its block, so a test can
// change one field of a valid file and check the reader's answer:
//
//   mdffix::File file = mdffix::SimpleFile(4);          // or describe your own
//   mdffix::Image image(file.littleEndian);
//   mdffix::Layout at = mdffix::Build(file, image);
//   image.U32(at.cn[0][0][1] + mdffix::v4::kCnBitCount, 99);
//   mdffix::TempFile path(image, "bad_bitcount.mf4");
//   CMDFFileOp mdf;  EXPECT_TRUE(mdf.ReadFile(path.c_str()));
//
// Conversions are attached to a channel as a CcWriter: a function that writes
// a CC block (and whatever blocks it refers to) into the image and returns the
// block's offset. Helpers below write every conversion type of both versions;
// CcRaw writes a block given as raw bytes.
//
// Short-hands for tests that describe whole files (version 4 unless said):
//
//   using namespace mdffix;
//   File f = File4({Group({Master("t"), WithConversion(Ch("Speed", kU, 16, 8), Cc4Linear(0, 0.5))}, 10, 100,
//                         [](uint64_t r, std::vector<uint8_t>& record) { ... })});
//   WriteMdf(f, path);
//
// GeneratedGroup makes its records only while WriteMdf writes the file, so a
// benchmark file of many megabytes is never held in memory whole.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mdffix {

// ---------------------------------------------------------------------------
// Field offsets within blocks, counted from the block's first byte.

namespace id {
constexpr uint64_t kFileId = 0;      // char[8] "MDF     "
constexpr uint64_t kVersion = 8;     // char[8] "3.30    "
constexpr uint64_t kProgram = 16;    // char[8]
constexpr uint64_t kByteOrder = 24;  // u16, 0 = little-endian
constexpr uint64_t kVersionNumber = 28;
constexpr uint64_t kSize = 64;
}  // namespace id

namespace v3 {
constexpr uint64_t kLength = 2;  // u16 after the two identifier characters
// HD
constexpr uint64_t kHdFirstDG = 4, kHdComment = 8, kHdProgram = 12, kHdDGCount = 16;
constexpr uint64_t kHdDate = 18, kHdTime = 28, kHdStartNs = 164, kHdUtcOffset = 172, kHdSize = 208;
// DG
constexpr uint64_t kDgNext = 4, kDgFirstCG = 8, kDgTrigger = 12, kDgData = 16;
constexpr uint64_t kDgCGCount = 20, kDgRecordIds = 22, kDgSize = 28;
// CG
constexpr uint64_t kCgNext = 4, kCgFirstCN = 8, kCgComment = 12, kCgRecordId = 16;
constexpr uint64_t kCgChannelCount = 18, kCgRecordSize = 20, kCgRecordCount = 22, kCgSize = 30;
// CN
constexpr uint64_t kCnNext = 4, kCnConversion = 8, kCnComment = 20, kCnChannelType = 24;
constexpr uint64_t kCnShortName = 26, kCnDescription = 58, kCnStartOffset = 186;
constexpr uint64_t kCnBitCount = 188, kCnDataType = 190, kCnSampleRate = 210;
constexpr uint64_t kCnLongName = 218, kCnDisplayName = 222, kCnByteOffset = 226, kCnSize = 228;
// CC
constexpr uint64_t kCcRangeValid = 4, kCcMin = 6, kCcMax = 14, kCcUnit = 22;
constexpr uint64_t kCcFormula = 42, kCcSizeInfo = 44, kCcParams = 46;
}  // namespace v3

namespace v4 {
constexpr uint64_t kLength = 8, kLinkCount = 16, kLinks = 24;
// HD (6 links)
constexpr uint64_t kHdFirstDG = 24, kHdComment = 64, kHdStartTime = 72, kHdSize = 104;
// DG (4 links)
constexpr uint64_t kDgNext = 24, kDgFirstCG = 32, kDgData = 40, kDgComment = 48;
constexpr uint64_t kDgRecordIdSize = 56, kDgSize = 64;
// CG (6 links)
constexpr uint64_t kCgNext = 24, kCgFirstCN = 32, kCgRecordId = 72, kCgCycleCount = 80;
constexpr uint64_t kCgFlags = 88, kCgDataBytes = 96, kCgInvalidationBytes = 100, kCgSize = 104;
// CN (8 links)
constexpr uint64_t kCnNext = 24, kCnComposition = 32, kCnName = 40, kCnSource = 48;
constexpr uint64_t kCnConversion = 56, kCnData = 64, kCnUnit = 72, kCnComment = 80;
constexpr uint64_t kCnChannelType = 88, kCnSyncType = 89, kCnDataType = 90, kCnBitOffset = 91;
constexpr uint64_t kCnByteOffset = 92, kCnBitCount = 96, kCnSize = 160;
// CC (link count L = 4 + references): offsets of the fields after the links
constexpr uint64_t kCcName = 24, kCcUnit = 32, kCcComment = 40, kCcInverse = 48, kCcRefs = 56;
inline uint64_t CcType(uint64_t links) { return 24 + 8 * links; }
inline uint64_t CcRefCount(uint64_t links) { return 28 + 8 * links; }
inline uint64_t CcValCount(uint64_t links) { return 30 + 8 * links; }
inline uint64_t CcValues(uint64_t links) { return 48 + 8 * links; }
// DL (link count n = 1 + blocks)
constexpr uint64_t kDlNext = 24, kDlFirstBlock = 32;
inline uint64_t DlFlags(uint64_t links) { return 24 + 8 * links; }
inline uint64_t DlCount(uint64_t links) { return 28 + 8 * links; }
inline uint64_t DlEqualLength(uint64_t links) { return 32 + 8 * links; }
// DT
constexpr uint64_t kDtData = 24;
}  // namespace v4

// ---------------------------------------------------------------------------
// A file image under construction.

class Image {
 public:
  // littleEndian: byte order of a version 3 file's fields (a version 4 file is
  // always little-endian).
  explicit Image(bool littleEndian = true) : m_littleEndian(littleEndian) {}

  bool LittleEndian() const { return m_littleEndian; }
  std::vector<uint8_t>& Bytes() { return m_bytes; }
  const std::vector<uint8_t>& Bytes() const { return m_bytes; }
  uint64_t Size() const { return m_bytes.size(); }

  // Appends count zero bytes, starting at a multiple of align; returns the start.
  uint64_t Reserve(size_t count, size_t align = 8) {
    while (m_bytes.size() % align != 0) m_bytes.push_back(0);
    const uint64_t at = m_bytes.size();
    m_bytes.resize(m_bytes.size() + count, 0);
    return at;
  }
  uint64_t Append(const std::vector<uint8_t>& data, size_t align = 8) {
    const uint64_t at = Reserve(data.size(), align);
    if (!data.empty()) std::memcpy(&m_bytes[at], data.data(), data.size());
    return at;
  }

  // Field writers, in the image's byte order. They grow the image as needed.
  void U8(uint64_t at, uint8_t v) { Put(at, &v, 1, true); }
  void U16(uint64_t at, uint16_t v) { PutInt(at, v, 2); }
  void U32(uint64_t at, uint32_t v) { PutInt(at, v, 4); }
  void U64(uint64_t at, uint64_t v) { PutInt(at, v, 8); }
  void F64(uint64_t at, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    PutInt(at, bits, 8);
  }
  // Characters of text, then zeros up to width bytes (text cut to width).
  void Chars(uint64_t at, const std::string& text, size_t width) {
    if (width == 0) return;
    std::vector<uint8_t> field(width, 0);
    std::memcpy(field.data(), text.data(), std::min(width, text.size()));
    Put(at, field.data(), width, true);
  }
  uint64_t GetU64(uint64_t at) const { return GetInt(at, 8); }
  uint32_t GetU32(uint64_t at) const { return static_cast<uint32_t>(GetInt(at, 4)); }
  uint16_t GetU16(uint64_t at) const { return static_cast<uint16_t>(GetInt(at, 2)); }

  // A version 3 block of length bytes with its header; the rest zero.
  uint64_t BlockV3(const char* id, uint16_t length) {
    const uint64_t at = Reserve(length, 1);
    Chars(at, std::string(id, 2), 2);
    U16(at + v3::kLength, length);
    return at;
  }
  // A version 4 block with links link slots and dataBytes bytes after them.
  uint64_t BlockV4(const char* id, uint64_t links, uint64_t dataBytes) {
    const uint64_t length = 24 + 8 * links + dataBytes;
    const uint64_t at = Reserve(static_cast<size_t>(length), 8);
    Chars(at, std::string("##") + id, 4);
    U64(at + v4::kLength, length);
    U64(at + v4::kLinkCount, links);
    return at;
  }
  // A text block (TX, or MD with id "MD") holding text and a NUL.
  uint64_t Text(const std::string& text, int version, const char* id = "TX") {
    if (version == 3) {
      const uint64_t at = BlockV3(id, static_cast<uint16_t>(4 + text.size() + 1));
      Chars(at + 4, text, text.size());
      return at;
    }
    const uint64_t at = BlockV4(id, 0, (text.size() + 1 + 7) / 8 * 8);
    Chars(at + 24, text, text.size());
    return at;
  }

 private:
  void Put(uint64_t at, const void* data, size_t count, bool) {
    if (m_bytes.size() < at + count) m_bytes.resize(at + count, 0);
    std::memcpy(&m_bytes[at], data, count);
  }
  void PutInt(uint64_t at, uint64_t v, int width) {
    uint8_t b[8];
    for (int i = 0; i < width; ++i) {
      const int shift = 8 * (m_littleEndian ? i : width - 1 - i);
      b[i] = static_cast<uint8_t>(v >> shift);
    }
    Put(at, b, width, true);
  }
  uint64_t GetInt(uint64_t at, int width) const {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      const int shift = 8 * (m_littleEndian ? i : width - 1 - i);
      v |= static_cast<uint64_t>(m_bytes.at(at + i)) << shift;
    }
    return v;
  }

  bool m_littleEndian;
  std::vector<uint8_t> m_bytes;
};

// ---------------------------------------------------------------------------
// Conversion blocks.

// Writes a CC block (and the blocks it refers to) for a file of the given
// version into the image; returns the CC block's offset.
using CcWriter = std::function<uint64_t(Image& image, int version)>;

// A block given as raw bytes, written as they are (links inside it are not
// adjusted, so use it for blocks without links or with links set by hand).
inline CcWriter CcRaw(std::vector<uint8_t> block) {
  return [block](Image& image, int) { return image.Append(block); };
}

// Version 3: the 46-byte fixed part with unit and formula, then params as
// doubles. sizeInfo defaults to params.size() / 2 (the pair count of the table
// formulas); the block length to 46 + 8 * params.size().
inline CcWriter Cc3(uint16_t formula, std::vector<double> params, std::string unit = "",
                    int sizeInfo = -1, int length = -1) {
  return [=](Image& image, int) {
    const uint16_t len =
        static_cast<uint16_t>(length >= 0 ? length : 46 + 8 * static_cast<int>(params.size()));
    const uint64_t at = image.BlockV3("CC", std::max<uint16_t>(len, 46));
    // A shorter stated length is written after the parameters so that they
    // are still present in the file.
    image.Chars(at + v3::kCcUnit, unit, 20);
    image.U16(at + v3::kCcFormula, formula);
    image.U16(at + v3::kCcSizeInfo,
              static_cast<uint16_t>(sizeInfo >= 0 ? sizeInfo : static_cast<int>(params.size() / 2)));
    for (size_t i = 0; i < params.size(); ++i) image.F64(at + v3::kCcParams + 8 * i, params[i]);
    image.U16(at + v3::kLength, len);
    return at;
  };
}
inline CcWriter Cc3Linear(double p1, double p2, std::string unit = "") {
  return Cc3(0, {p1, p2}, unit);
}
// Formula 11: (raw value, text of at most 32 characters) entries.
inline CcWriter Cc3TextTable(std::vector<std::pair<double, std::string>> entries,
                             std::string unit = "") {
  return [=](Image& image, int) {
    const uint16_t len = static_cast<uint16_t>(46 + 40 * entries.size());
    const uint64_t at = image.BlockV3("CC", len);
    image.Chars(at + v3::kCcUnit, unit, 20);
    image.U16(at + v3::kCcFormula, 11);
    image.U16(at + v3::kCcSizeInfo, static_cast<uint16_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      image.F64(at + 46 + 40 * i, entries[i].first);
      image.Chars(at + 46 + 40 * i + 8, entries[i].second, 32);
    }
    return at;
  };
}
struct RangeText {
  double lower;
  double upper;
  std::string text;  // empty: a link of 0
};
// Formula 12: (lower, upper, TX link) entries; entry 0 carries the default text.
inline CcWriter Cc3TextRange(std::vector<RangeText> entries, std::string unit = "") {
  return [=](Image& image, int) {
    std::vector<uint64_t> texts;
    for (const RangeText& e : entries) texts.push_back(e.text.empty() ? 0 : image.Text(e.text, 3));
    const uint16_t len = static_cast<uint16_t>(46 + 20 * entries.size());
    const uint64_t at = image.BlockV3("CC", len);
    image.Chars(at + v3::kCcUnit, unit, 20);
    image.U16(at + v3::kCcFormula, 12);
    image.U16(at + v3::kCcSizeInfo, static_cast<uint16_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      image.F64(at + 46 + 20 * i, entries[i].lower);
      image.F64(at + 46 + 20 * i + 8, entries[i].upper);
      image.U32(at + 46 + 20 * i + 16, static_cast<uint32_t>(texts[i]));
    }
    return at;
  };
}
// Formula 10: the formula text (256 characters).
inline CcWriter Cc3Formula(std::string formula, std::string unit = "") {
  return [=](Image& image, int) {
    const uint64_t at = image.BlockV3("CC", 46 + 256);
    image.Chars(at + v3::kCcUnit, unit, 20);
    image.U16(at + v3::kCcFormula, 10);
    image.Chars(at + 46, formula, 256);
    return at;
  };
}

// A reference of a version 4 CC block: a text (TX block), an MD block, a
// nested CC block, or a link of 0.
struct CcRef {
  enum Kind { kNone, kText, kMd, kNested } kind = kNone;
  std::string text;
  CcWriter nested;
  static CcRef None() { return {}; }
  static CcRef Text(std::string t) { return {kText, std::move(t), nullptr}; }
  static CcRef Md(std::string xml) { return {kMd, std::move(xml), nullptr}; }
  static CcRef Nested(CcWriter cc) { return {kNested, "", std::move(cc)}; }
};
// Version 4: type, values, references and unit (a TX block; none when empty,
// an MD block when unitIsMd). refCount defaults to refs.size().
inline CcWriter Cc4(uint8_t type, std::vector<double> values, std::vector<CcRef> refs = {},
                    std::string unit = "", int refCount = -1, bool unitIsMd = false) {
  return [=](Image& image, int) {
    std::vector<uint64_t> links;
    for (const CcRef& r : refs) {
      switch (r.kind) {
        case CcRef::kNone: links.push_back(0); break;
        case CcRef::kText: links.push_back(image.Text(r.text, 4)); break;
        case CcRef::kMd: links.push_back(image.Text(r.text, 4, "MD")); break;
        case CcRef::kNested: links.push_back(r.nested(image, 4)); break;
      }
    }
    const uint64_t unitLink =
        unit.empty() ? 0 : image.Text(unitIsMd ? "<CCunit><TX>" + unit + "</TX></CCunit>" : unit, 4,
                                      unitIsMd ? "MD" : "TX");
    const uint64_t n = 4 + links.size();
    const uint64_t at = image.BlockV4("CC", n, 24 + 8 * values.size());
    image.U64(at + v4::kCcUnit, unitLink);
    for (size_t i = 0; i < links.size(); ++i) image.U64(at + v4::kCcRefs + 8 * i, links[i]);
    image.U8(at + v4::CcType(n), type);
    image.U16(at + v4::CcRefCount(n),
              static_cast<uint16_t>(refCount >= 0 ? refCount : static_cast<int>(links.size())));
    image.U16(at + v4::CcValCount(n), static_cast<uint16_t>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) image.F64(at + v4::CcValues(n) + 8 * i, values[i]);
    return at;
  };
}
// Type 1: physical = factor * raw + offset.
inline CcWriter Cc4Linear(double offset, double factor, std::string unit = "") {
  return Cc4(1, {offset, factor}, {}, unit);
}
// Type 3 (algebraic): the formula text in a TX block, its variable X.
inline CcWriter Cc4Formula(std::string formula, std::string unit = "") {
  return Cc4(3, {}, {CcRef::Text(std::move(formula))}, std::move(unit));
}
// Type 7: keys with texts, and an optional default text.
inline CcWriter Cc4ValueToText(std::vector<std::pair<double, std::string>> entries,
                               std::string defaultText = "") {
  std::vector<double> keys;
  std::vector<CcRef> refs;
  for (auto& e : entries) {
    keys.push_back(e.first);
    refs.push_back(CcRef::Text(e.second));
  }
  if (!defaultText.empty()) refs.push_back(CcRef::Text(defaultText));
  return Cc4(7, keys, refs);
}

// Writes the conversion in the block format of the file's version: v3 when the
// file is version 3, v4 otherwise. For tests that run over both versions.
inline CcWriter CcLinear(double offset, double factor, std::string unit = "") {
  return [=](Image& image, int version) {
    return version == 3 ? Cc3Linear(offset, factor, unit)(image, 3)
                        : Cc4Linear(offset, factor, unit)(image, 4);
  };
}

// ---------------------------------------------------------------------------
// Records.

// Puts the low bitCount bits of value at bit startBit of the bytes from
// byteOffset, the way the reader takes them out: the covering bytes form one
// number, the first byte least significant (little-endian) or most
// significant (big-endian), and the field sits startBit % 8 bits up in it.
inline void PutBits(std::vector<uint8_t>& record, size_t byteOffset, unsigned startBit,
                    unsigned bitCount, uint64_t value, bool bigEndian = false) {
  const size_t first = byteOffset + startBit / 8;
  const unsigned shift = startBit % 8;
  const unsigned bytes = (shift + bitCount + 7) / 8;
  if (bitCount > 64) throw std::invalid_argument("PutBits: at most 64 bits");
  if (record.size() < first + bytes) record.resize(first + bytes, 0);
  unsigned __int128 number = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    const unsigned pos = bigEndian ? bytes - 1 - i : i;
    number |= static_cast<unsigned __int128>(record[first + i]) << (8 * pos);
  }
  const unsigned __int128 mask = ((static_cast<unsigned __int128>(1) << bitCount) - 1) << shift;
  number = (number & ~mask) | ((static_cast<unsigned __int128>(value) << shift) & mask);
  for (unsigned i = 0; i < bytes; ++i) {
    const unsigned pos = bigEndian ? bytes - 1 - i : i;
    record[first + i] = static_cast<uint8_t>(number >> (8 * pos));
  }
}
inline void PutF64(std::vector<uint8_t>& record, size_t at, double v, bool bigEndian = false) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  PutBits(record, at, 0, 64, bits, bigEndian);
}
inline void PutF32(std::vector<uint8_t>& record, size_t at, float v, bool bigEndian = false) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  PutBits(record, at, 0, 32, bits, bigEndian);
}

// ---------------------------------------------------------------------------
// File description.

struct Channel {
  std::string name;
  // The file's data type: the version 3 signal data type (0 unsigned, 1 signed,
  // 2 float, 3 double, 13-16 explicit little-endian...) or the version 4
  // cn_data_type (0/1 unsigned LE/BE, 2/3 signed, 4/5 float, 6+ others).
  uint16_t dataType = 0;
  uint32_t bitCount = 8;
  uint32_t startBit = 0;    // version 3 start offset, version 4 bit offset
  uint32_t byteOffset = 0;  // version 3 additional byte offset, version 4 byte offset
  bool isTime = false;
  // Version 4 cn_type when not negative (3 virtual master, 6 virtual data
  // channel); otherwise 2 for a master and 0 for a data channel.
  int channelType = -1;
  std::string unit;         // version 4: TX unit block (none when empty)
  std::string comment;      // TX comment block (none when empty)
  bool longName = false;    // version 3: name in a TX long-name block
  CcWriter conversion;      // none when empty
};

struct ChannelGroup {
  uint32_t recordSize = 0;  // bytes, record ID bytes not counted
  uint64_t recordCount = 0;
  uint64_t recordId = 0;
  std::vector<Channel> channels;
};

// Writes record index r of a channel group into record, recordSize zero
// bytes (grown by a writer such as PutBits, cut back afterwards).
using RecordFill = std::function<void(uint64_t r, std::vector<uint8_t>& record)>;

struct DataGroup {
  std::vector<ChannelGroup> groups;  // one for sorted data
  // Version 4: record ID bytes before each record; version 3: number of
  // record IDs (1 before each record, 2 before and after).
  uint8_t recordIdSize = 0;
  std::vector<uint8_t> data;  // the records as stored, record IDs included
  // Version 4 data: empty for one DT block; else the data sizes of DT blocks
  // (summing to data.size()) listed in DL lists of blocksPerList blocks each.
  std::vector<size_t> dtSizes;
  size_t blocksPerList = ~size_t{0};
  bool equalLengthFlag = false;  // DL flag bit 0, with the first DT block's size
  bool noData = false;           // write a data link of 0
  // Instead of data: the records of the one channel group (recordCount of
  // them, without record IDs) made by fill as the file is written. Build
  // makes them into data; WriteMdf streams them straight to the file when
  // this is the last data group and its data a single block.
  RecordFill fill;
};

struct File {
  int version = 4;          // 3 or 4
  bool littleEndian = true; // version 3 only
  std::string date = "05:01:2016";  // version 3
  std::string time = "12:00:00";    // version 3
  std::string comment;              // HD comment (TX); none when empty
  // Version 4: the start (ns since 1970 UTC). Version 3: the 3.2 time stamp
  // (ns since 1970 in local time = UTC + utcOffsetHours; 0 for none).
  uint64_t startTimeNs = 0;
  int16_t utcOffsetHours = 0;       // version 3
  std::vector<DataGroup> dataGroups;
};

// Offsets of the blocks Build wrote (0 where there is none).
struct Layout {
  uint64_t hd = 0;
  uint64_t hdComment = 0;
  std::vector<uint64_t> dg;
  std::vector<std::vector<uint64_t>> cg;                // [dg][cg]
  std::vector<std::vector<std::vector<uint64_t>>> cn;   // [dg][cg][cn]
  std::vector<std::vector<std::vector<uint64_t>>> cc;   // [dg][cg][cn]
  std::vector<uint64_t> data;                // v3: first data byte; v4: block at the data link
  std::vector<std::vector<uint64_t>> dt;     // v4: every DT block of a group
  std::vector<std::vector<uint64_t>> dl;     // v4: every DL block of a group
};

namespace detail {
inline uint64_t WriteChannel(const File& f, Image& image, const Channel& c) {
  const bool v3file = f.version == 3;
  const uint64_t nameLink = (!v3file || c.longName) ? image.Text(c.name, f.version) : 0;
  const uint64_t unitLink = (!v3file && !c.unit.empty()) ? image.Text(c.unit, 4) : 0;
  const uint64_t commentLink = c.comment.empty() ? 0 : image.Text(c.comment, f.version);
  if (v3file) {
    const uint64_t at = image.BlockV3("CN", v3::kCnSize);
    image.U32(at + v3::kCnComment, static_cast<uint32_t>(commentLink));
    image.U16(at + v3::kCnChannelType, c.isTime ? 1 : 0);
    image.Chars(at + v3::kCnShortName, c.name, 32);
    image.U16(at + v3::kCnStartOffset, static_cast<uint16_t>(c.startBit));
    image.U16(at + v3::kCnBitCount, static_cast<uint16_t>(c.bitCount));
    image.U16(at + v3::kCnDataType, c.dataType);
    image.U32(at + v3::kCnLongName, static_cast<uint32_t>(nameLink));
    image.U16(at + v3::kCnByteOffset, static_cast<uint16_t>(c.byteOffset));
    return at;
  }
  const uint64_t at = image.BlockV4("CN", 8, 72);
  image.U64(at + v4::kCnName, nameLink);
  image.U64(at + v4::kCnUnit, unitLink);
  image.U64(at + v4::kCnComment, commentLink);
  image.U8(at + v4::kCnChannelType, static_cast<uint8_t>(c.channelType >= 0 ? c.channelType : c.isTime ? 2 : 0));
  image.U8(at + v4::kCnSyncType, c.isTime ? 1 : 0);
  image.U8(at + v4::kCnDataType, static_cast<uint8_t>(c.dataType));
  image.U8(at + v4::kCnBitOffset, static_cast<uint8_t>(c.startBit));
  image.U32(at + v4::kCnByteOffset, c.byteOffset);
  image.U32(at + v4::kCnBitCount, c.bitCount);
  return at;
}

// Hands each record that g.fill makes to out, in order.
template <typename Out>
inline void GenerateRecords(const DataGroup& g, Out&& out) {
  if (g.groups.size() != 1 || g.recordIdSize != 0) {
    throw std::invalid_argument("generated records need one channel group and no record IDs");
  }
  const ChannelGroup& cg = g.groups[0];
  std::vector<uint8_t> record(cg.recordSize);
  for (uint64_t r = 0; r < cg.recordCount; ++r) {
    std::fill(record.begin(), record.end(), 0);
    g.fill(r, record);
    record.resize(cg.recordSize);
    out(record);
  }
}

// g with the records that its fill makes as data.
inline DataGroup WithGeneratedData(const DataGroup& g) {
  DataGroup made = g;
  made.fill = nullptr;
  made.data.clear();
  GenerateRecords(g, [&made](const std::vector<uint8_t>& record) {
    made.data.insert(made.data.end(), record.begin(), record.end());
  });
  return made;
}

inline void Link(Image& image, int version, uint64_t at, uint64_t target) {
  if (version == 3) {
    image.U32(at, static_cast<uint32_t>(target));
  } else {
    image.U64(at, target);
  }
}

// Version 4 data: one DT block, or DT blocks listed by a chain of DL lists.
inline uint64_t WriteData4(const DataGroup& g, Image& image, std::vector<uint64_t>& dts,
                           std::vector<uint64_t>& dls) {
  if (g.dtSizes.empty()) {
    const uint64_t at = image.BlockV4("DT", 0, g.data.size());
    if (!g.data.empty()) std::memcpy(&image.Bytes()[at + 24], g.data.data(), g.data.size());
    dts.push_back(at);
    return at;
  }
  size_t used = 0;
  std::vector<uint64_t> sizes;
  for (size_t size : g.dtSizes) {
    const uint64_t at = image.BlockV4("DT", 0, size);
    const size_t n = std::min(size, g.data.size() - std::min(used, g.data.size()));
    if (n > 0) std::memcpy(&image.Bytes()[at + 24], g.data.data() + used, n);
    used += size;
    dts.push_back(at);
    sizes.push_back(size);
  }
  const size_t per = std::max<size_t>(1, g.blocksPerList);
  uint64_t previous = 0;
  for (size_t start = 0; start < dts.size(); start += per) {
    const size_t count = std::min(per, dts.size() - start);
    const uint64_t links = 1 + count;
    const uint64_t at = image.BlockV4("DL", links, g.equalLengthFlag ? 16 : 8 + 8 * count);
    for (size_t i = 0; i < count; ++i) image.U64(at + v4::kDlFirstBlock + 8 * i, dts[start + i]);
    image.U8(at + v4::DlFlags(links), g.equalLengthFlag ? 1 : 0);
    image.U32(at + v4::DlCount(links), static_cast<uint32_t>(count));
    if (g.equalLengthFlag) {
      image.U64(at + v4::DlEqualLength(links), sizes[0]);
    } else {
      uint64_t offset = 0;
      for (size_t i = 0; i < start; ++i) offset += sizes[i];
      for (size_t i = 0; i < count; ++i) {
        image.U64(at + v4::DlEqualLength(links) + 8 * i, offset);
        offset += sizes[start + i];
      }
    }
    if (previous != 0) image.U64(previous + v4::kDlNext, at);
    previous = at;
    dls.push_back(at);
  }
  return dls.front();
}
}  // namespace detail

// Writes the whole file into image (which must be empty and have the file's
// byte order) and returns where each block went.
inline Layout Build(const File& f, Image& image) {
  Layout at;
  const int ver = f.version;
  const bool v3file = ver == 3;
  image.Reserve(id::kSize);
  image.Chars(id::kFileId, "MDF     ", 8);
  image.Chars(id::kVersion, v3file ? "3.30    " : "4.10    ", 8);
  image.Chars(id::kProgram, "TLBTEST ", 8);
  image.U16(id::kByteOrder, f.littleEndian || !v3file ? 0 : 1);
  image.U16(id::kVersionNumber, v3file ? 330 : 410);

  at.hd = v3file ? image.BlockV3("HD", v3::kHdSize) : image.BlockV4("HD", 6, 32);
  if (!f.comment.empty()) {
    at.hdComment = image.Text(f.comment, ver);
    detail::Link(image, ver, at.hd + (v3file ? v3::kHdComment : v4::kHdComment), at.hdComment);
  }
  if (v3file) {
    image.Chars(at.hd + v3::kHdDate, f.date, 10);
    image.Chars(at.hd + v3::kHdTime, f.time, 8);
    image.U16(at.hd + v3::kHdDGCount, static_cast<uint16_t>(f.dataGroups.size()));
    image.U64(at.hd + v3::kHdStartNs, f.startTimeNs);
    image.U16(at.hd + v3::kHdUtcOffset, static_cast<uint16_t>(f.utcOffsetHours));
  } else {
    image.U64(at.hd + v4::kHdStartTime, f.startTimeNs);
  }

  uint64_t previousDG = 0;
  for (const DataGroup& described : f.dataGroups) {
    const DataGroup generated = described.fill ? detail::WithGeneratedData(described) : DataGroup();
    const DataGroup& g = described.fill ? generated : described;
    const uint64_t dg = v3file ? image.BlockV3("DG", v3::kDgSize) : image.BlockV4("DG", 4, 8);
    at.dg.push_back(dg);
    detail::Link(image, ver,
                 previousDG == 0 ? at.hd + (v3file ? v3::kHdFirstDG : v4::kHdFirstDG)
                                 : previousDG + (v3file ? v3::kDgNext : v4::kDgNext),
                 dg);
    previousDG = dg;
    if (v3file) {
      image.U16(dg + v3::kDgCGCount, static_cast<uint16_t>(g.groups.size()));
      image.U16(dg + v3::kDgRecordIds, g.recordIdSize);
    } else {
      image.U8(dg + v4::kDgRecordIdSize, g.recordIdSize);
    }

    at.cg.emplace_back();
    at.cn.emplace_back();
    at.cc.emplace_back();
    uint64_t previousCG = 0;
    for (const ChannelGroup& cgDesc : g.groups) {
      const uint64_t cg = v3file ? image.BlockV3("CG", v3::kCgSize) : image.BlockV4("CG", 6, 32);
      at.cg.back().push_back(cg);
      detail::Link(image, ver,
                   previousCG == 0 ? dg + (v3file ? v3::kDgFirstCG : v4::kDgFirstCG)
                                   : previousCG + (v3file ? v3::kCgNext : v4::kCgNext),
                   cg);
      previousCG = cg;
      if (v3file) {
        image.U16(cg + v3::kCgRecordId, static_cast<uint16_t>(cgDesc.recordId));
        image.U16(cg + v3::kCgChannelCount, static_cast<uint16_t>(cgDesc.channels.size()));
        image.U16(cg + v3::kCgRecordSize, static_cast<uint16_t>(cgDesc.recordSize));
        image.U32(cg + v3::kCgRecordCount, static_cast<uint32_t>(cgDesc.recordCount));
      } else {
        image.U64(cg + v4::kCgRecordId, cgDesc.recordId);
        image.U64(cg + v4::kCgCycleCount, cgDesc.recordCount);
        image.U32(cg + v4::kCgDataBytes, cgDesc.recordSize);
      }
      at.cn.back().emplace_back();
      at.cc.back().emplace_back();
      uint64_t previousCN = 0;
      for (const Channel& c : cgDesc.channels) {
        const uint64_t cc = c.conversion ? c.conversion(image, ver) : 0;
        const uint64_t cn = detail::WriteChannel(f, image, c);
        detail::Link(image, ver, cn + (v3file ? v3::kCnConversion : v4::kCnConversion), cc);
        detail::Link(image, ver,
                     previousCN == 0 ? cg + (v3file ? v3::kCgFirstCN : v4::kCgFirstCN)
                                     : previousCN + (v3file ? v3::kCnNext : v4::kCnNext),
                     cn);
        previousCN = cn;
        at.cn.back().back().push_back(cn);
        at.cc.back().back().push_back(cc);
      }
    }

    at.dt.emplace_back();
    at.dl.emplace_back();
    uint64_t data = 0;
    if (!g.noData) {
      if (v3file) {
        data = image.Append(g.data, 1);
        if (g.data.empty()) data = image.Size();
      } else {
        data = detail::WriteData4(g, image, at.dt.back(), at.dl.back());
      }
    }
    at.data.push_back(data);
    detail::Link(image, ver, dg + (v3file ? v3::kDgData : v4::kDgData), data);
  }
  return at;
}

namespace detail {
inline void WriteBytes(FILE* out, const void* bytes, size_t count, const std::string& path) {
  if (count > 0 && std::fwrite(bytes, 1, count, out) != count) {
    std::fclose(out);
    throw std::runtime_error("cannot write " + path);
  }
}
}  // namespace detail

// Writes the file (in its own byte order) at path and answers the path;
// layout, when given, receives where Build put each block. The generated
// records of a last data group whose data is one block go straight from its
// fill to the file.
inline std::string WriteMdf(const File& f, const std::string& path, Layout* layout = nullptr) {
  const DataGroup* streamed = nullptr;
  if (!f.dataGroups.empty()) {
    const DataGroup& last = f.dataGroups.back();
    if (last.fill && last.data.empty() && last.dtSizes.empty() && !last.noData) streamed = &last;
  }
  Image image(f.version == 4 || f.littleEndian);
  Layout at;
  if (streamed == nullptr) {
    at = Build(f, image);
  } else {
    // The last block of the image is the group's data: an empty DT block
    // (version 4) or nothing at all (version 3), which the records then
    // extend to its full length.
    File head = f;
    head.dataGroups.back().fill = nullptr;
    at = Build(head, image);
    const ChannelGroup& cg = streamed->groups.at(0);
    if (f.version == 4) image.U64(at.data.back() + v4::kLength, 24 + cg.recordCount * cg.recordSize);
  }
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + path);
  detail::WriteBytes(out, image.Bytes().data(), image.Size(), path);
  if (streamed != nullptr) {
    detail::GenerateRecords(*streamed, [&](const std::vector<uint8_t>& record) {
      detail::WriteBytes(out, record.data(), record.size(), path);
    });
  }
  if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + path);
  if (layout != nullptr) *layout = std::move(at);
  return path;
}

// A file image written to a temporary file, removed again by the destructor.
class TempFile {
 public:
  TempFile(const std::vector<uint8_t>& bytes, const std::string& name) {
    MakeDirectory(name);
    FILE* out = std::fopen(m_path.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + m_path);
    detail::WriteBytes(out, bytes.data(), bytes.size(), m_path);
    std::fclose(out);
  }
  TempFile(const Image& image, const std::string& name) : TempFile(image.Bytes(), name) {}
  // The described file, written by WriteMdf.
  TempFile(const File& f, const std::string& name, Layout* layout = nullptr) {
    MakeDirectory(name);
    WriteMdf(f, m_path, layout);
  }
  ~TempFile() {
    std::remove(m_path.c_str());
    rmdir(m_dir.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return m_path; }
  const char* c_str() const { return m_path.c_str(); }

 private:
  void MakeDirectory(const std::string& name) {
    char dir[] = "/tmp/tlb_mdffix_XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_dir = dir;
    m_path = m_dir + "/" + name;
  }

  std::string m_dir;
  std::string m_path;
};

// ---------------------------------------------------------------------------
// Short-hands for describing version 4 files.

// Version 4 data types: unsigned, signed and IEEE float, little-endian.
constexpr uint16_t kU = 0;
constexpr uint16_t kI = 2;
constexpr uint16_t kF = 4;

// A data channel of bits bits at byteOffset.
inline Channel Ch(const std::string& name, uint16_t dataType, uint32_t bits, uint32_t byteOffset,
                  const std::string& comment = "", const std::string& unit = "") {
  Channel c;
  c.name = name;
  c.dataType = dataType;
  c.bitCount = bits;
  c.byteOffset = byteOffset;
  c.comment = comment;
  c.unit = unit;
  return c;
}

// A master channel: a double of seconds.
inline Channel Master(const std::string& name, uint32_t byteOffset = 0, const std::string& comment = "") {
  Channel c = Ch(name, kF, 64, byteOffset, comment, "s");
  c.isTime = true;
  return c;
}

// A virtual master: no bits in the record (data type 0, 0 bits at byte 0);
// the time of record r is its conversion of r, without one r itself.
inline Channel VirtualMaster(const std::string& name, CcWriter cc = nullptr) {
  Channel c = Ch(name, kU, 0, 0, "", "s");
  c.isTime = true;
  c.channelType = 3;
  c.conversion = std::move(cc);
  return c;
}

// A virtual data channel of the given cn_type (3 without time
// synchronisation, or 6): its raw value in record r is r.
inline Channel VirtualCh(const std::string& name, int channelType, CcWriter cc = nullptr) {
  Channel c = Ch(name, kU, 0, 0);
  c.channelType = channelType;
  c.conversion = std::move(cc);
  return c;
}

inline Channel WithConversion(Channel c, CcWriter cc) {
  c.conversion = std::move(cc);
  return c;
}

// A data group holding one channel group of count records of recordSize
// bytes, record r written by fill (see RecordFill) when the file is written
// (see DataGroup::fill).
inline DataGroup GeneratedGroup(std::vector<Channel> channels, uint32_t recordSize, uint64_t count, RecordFill fill) {
  ChannelGroup cg;
  cg.recordSize = recordSize;
  cg.recordCount = count;
  cg.channels = std::move(channels);
  DataGroup dg;
  dg.groups.push_back(std::move(cg));
  dg.fill = std::move(fill);
  return dg;
}

// The same with the records made at once and kept as data, for a test to
// change before writing.
inline DataGroup Group(std::vector<Channel> channels, uint32_t recordSize, uint64_t count, RecordFill fill) {
  return detail::WithGeneratedData(GeneratedGroup(std::move(channels), recordSize, count, std::move(fill)));
}

// The header start time of File4: the reader makes it the measurement start
// 400000000 s after 2007-01-01 00:00:00 UTC.
constexpr uint64_t kFile4StartNs = (1167609600ULL + 400000000ULL) * 1000000000ULL;

// A version 4 file of the given data groups, starting at kFile4StartNs.
inline File File4(std::vector<DataGroup> groups) {
  File f;
  f.version = 4;
  f.startTimeNs = kFile4StartNs;
  f.dataGroups = std::move(groups);
  return f;
}

// ---------------------------------------------------------------------------
// Ready-made files.

// One data group holding one channel group of the given channels; data is
// the records as stored (recordCount defaults to data.size() / recordSize).
inline File SingleGroupFile(int version, std::vector<Channel> channels, uint32_t recordSize,
                            std::vector<uint8_t> data = {}, int64_t recordCount = -1,
                            bool littleEndian = true) {
  File f;
  f.version = version;
  f.littleEndian = littleEndian;
  ChannelGroup cg;
  cg.recordSize = recordSize;
  cg.recordCount = recordCount >= 0 ? static_cast<uint64_t>(recordCount)
                                    : (recordSize == 0 ? 0 : data.size() / recordSize);
  cg.channels = std::move(channels);
  DataGroup dg;
  dg.groups.push_back(std::move(cg));
  dg.data = std::move(data);
  f.dataGroups.push_back(std::move(dg));
  return f;
}

// One data group with one channel group of recordCount records: a double time
// channel (0.01 s steps) at byte 0, an unsigned 16-bit counter "Counter" at
// byte 8 (raw = record index, linear conversion 0.5 * raw + 1), and a signed
// 8-bit "Signed" at byte 10 (raw = -(index % 100)). Record size 11.
inline File SimpleFile(int version, uint64_t recordCount = 5, bool littleEndian = true) {
  File f;
  f.version = version;
  f.littleEndian = littleEndian;
  const bool bigEndian = version == 3 && !littleEndian;
  ChannelGroup cg;
  cg.recordSize = 11;
  cg.recordCount = recordCount;
  Channel time;
  time.name = "time";
  time.isTime = true;
  time.dataType = version == 3 ? 3 : 4;
  time.bitCount = 64;
  time.unit = "s";
  Channel counter;
  counter.name = "Counter";
  counter.dataType = 0;
  counter.bitCount = 16;
  counter.byteOffset = 8;
  counter.comment = "Msg | Net";
  counter.conversion = CcLinear(1.0, 0.5, "km/h");
  Channel sgn;
  sgn.name = "Signed";
  sgn.dataType = version == 3 ? 1 : 2;
  sgn.bitCount = 8;
  sgn.byteOffset = 10;
  cg.channels = {time, counter, sgn};
  DataGroup dg;
  dg.groups.push_back(cg);
  for (uint64_t i = 0; i < recordCount; ++i) {
    std::vector<uint8_t> rec(11, 0);
    PutF64(rec, 0, 0.01 * static_cast<double>(i), bigEndian);
    PutBits(rec, 8, 0, 16, i & 0xFFFF, bigEndian);
    PutBits(rec, 10, 0, 8, static_cast<uint64_t>(-static_cast<int64_t>(i % 100)) & 0xFF, bigEndian);
    dg.data.insert(dg.data.end(), rec.begin(), rec.end());
  }
  f.dataGroups.push_back(dg);
  return f;
}

// Texts outside ASCII: each as UTF-8, and as the bytes a version 3 file of
// TextsFile holds (Latin-1 where every character has a Latin-1 byte, UTF-8
// otherwise). A version 4 file holds the UTF-8.
struct NonAsciiText {
  const char* utf8;
  const char* v3;
  const char* In(int version) const { return version == 3 ? v3 : utf8; }
};
namespace texts {
inline constexpr NonAsciiText kSpeed = {"Geschw_\xc3\xbc", "Geschw_\xfc"};                   // Geschw_ü
inline constexpr NonAsciiText kSpeedUnit = {"\xc2\xb0" "C", "\xb0" "C"};                       // °C
inline constexpr NonAsciiText kChassis = {"Fahrwerk_\xc3\xa4", "Fahrwerk_\xe4"};               // Fahrwerk_ä
inline constexpr NonAsciiText kChassisNet = {"Netz_\xc3\xb6", "Netz_\xf6"};                    // Netz_ö
inline constexpr NonAsciiText kVelocity = {"\xe9\x80\x9f\xe5\xba\xa6", "\xe9\x80\x9f\xe5\xba\xa6"};  // 速度
inline constexpr NonAsciiText kVelocityMsg = {"\xe9\x80\x9f\xe5\xba\xa6\xe5\xa0\xb1\xe6\x96\x87",
                                              "\xe9\x80\x9f\xe5\xba\xa6\xe5\xa0\xb1\xe6\x96\x87"};  // 速度報文
inline constexpr NonAsciiText kVelocityNet = {"\xe7\xbd\x91\xe7\xbb\x9c", "\xe7\xbd\x91\xe7\xbb\x9c"};  // 网络
inline constexpr NonAsciiText kStateOff = {"Aus_\xc3\xa4", "Aus_\xe4"};                        // Aus_ä
inline constexpr NonAsciiText kStateOpen = {"\xe9\x96\x8b", "\xe9\x96\x8b"};                    // 開
}  // namespace texts

// Two channel groups named in non-ASCII texts (see texts above), every text
// of a channel in its version's bytes:
//   1. message kChassis on kChassisNet: kSpeed (u16 at byte 8, physical raw,
//      unit kSpeedUnit from its conversion); raw 10, 20, 30 at t = 0, 0.1, 0.2
//   2. message kVelocityMsg on kVelocityNet: kVelocity (u8 at byte 8, a long
//      name in version 3, states 0 kStateOff and 1 kStateOpen); raw 0, 1 at
//      t = 0, 0.1
// The masters carry their group's comment, which names the message.
inline File TextsFile(int version) {
  using namespace texts;
  const uint16_t f64 = version == 3 ? 3 : 4;
  auto master = [&](const std::string& comment) {
    Channel t;
    t.name = "t";
    t.isTime = true;
    t.dataType = f64;
    t.bitCount = 64;
    t.comment = comment;
    return t;
  };
  auto data = [](const char* name, uint32_t bits, const std::string& comment, CcWriter cc) {
    Channel c;
    c.name = name;
    c.bitCount = bits;
    c.byteOffset = 8;
    c.comment = comment;
    c.conversion = std::move(cc);
    return c;
  };
  const std::string chassis = std::string(kChassis.In(version)) + " | " + kChassisNet.In(version);
  const std::string velocity = std::string(kVelocityMsg.In(version)) + " | " + kVelocityNet.In(version);
  const std::vector<std::pair<double, std::string>> states = {{0, kStateOff.In(version)}, {1, kStateOpen.In(version)}};
  Channel speed = data(kSpeed.In(version), 16, chassis, CcLinear(0.0, 1.0, kSpeedUnit.In(version)));
  Channel vel = data(kVelocity.In(version), 8, velocity, version == 3 ? Cc3TextTable(states) : Cc4ValueToText(states));
  vel.longName = true;

  File f;
  f.version = version;
  f.startTimeNs = kFile4StartNs;
  f.dataGroups.push_back(Group({master(chassis), speed}, 10, 3, [](uint64_t r, std::vector<uint8_t>& rec) {
    PutF64(rec, 0, 0.1 * static_cast<double>(r));
    PutBits(rec, 8, 0, 16, 10 * (r + 1));
  }));
  f.dataGroups.push_back(Group({master(velocity), vel}, 9, 2, [](uint64_t r, std::vector<uint8_t>& rec) {
    PutF64(rec, 0, 0.1 * static_cast<double>(r));
    rec[8] = static_cast<uint8_t>(r);
  }));
  return f;
}

}  // namespace mdffix

// ---------------------------------------------------------------------------
// Reading back through the reader (for tests that link tlb_mdf).
#include "mdf/CGBlockOp.h"
#include "mdf/CNBlockOp.h"
#include "mdf/MDFFileOp.h"

namespace mdffix {

// An image written to a temporary file and opened with CMDFFileOp.
struct Opened {
  Opened(const Image& image, const std::string& name) : file(image, name), ok(mdf.ReadFile(file.c_str())) {}
  TempFile file;
  CMDFFileOp mdf;
  bool ok;
};

// Builds the file (in its own byte order) and opens it.
inline Opened Open(const File& f, const std::string& name) {
  Image image(f.version == 4 || f.littleEndian);
  Build(f, image);
  return Opened(image, name);
}

// The reader's measurement start of an MDF file (seconds since 2007); 0 when
// the file cannot be read.
inline double StartOf(const std::string& mdfPath) {
  CMDFFileOp mdf;
  return mdf.ReadFile(mdfPath.c_str()) ? mdf.GetMeasurementStartTimestamp() : 0.0;
}

// Every channel of the file in walk order.
inline std::vector<CCNBlockOp*> AllChannels(CMDFFileOp& mdf) {
  std::vector<CCNBlockOp*> channels;
  for (CCNBlockOp* c = mdf.GetNextChannel(true); c != nullptr; c = mdf.GetNextChannel(false)) {
    channels.push_back(c);
  }
  return channels;
}

// Physical values of every channel of group, record by record ([record][channel]);
// ok is false when a record could not be read.
inline std::vector<std::vector<double>> ReadAllValues(CCGBlockOp* group, bool& ok) {
  std::vector<std::vector<double>> values;
  ok = group->CanReadRecords();
  if (!ok) return values;
  std::vector<char> record(group->GetDataRecordSize() + 1);
  for (uint64_t i = 0; i < group->GetRecordCount(); ++i) {
    if (!group->ReadRecord(record.data(), i)) {
      ok = false;
      break;
    }
    std::vector<double> row;
    for (CCNBlockOp* c = group->GetFirstCN(); c != nullptr; c = c->GetNextCN()) {
      row.push_back(c->getValue(record.data() + c->GetByteOffset() + c->GetStartBit() / 8));
    }
    values.push_back(row);
  }
  return values;
}

}  // namespace mdffix
