#include "mdf/CCBlockOp.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "mdf/Exponential.h"
#include "mdf/Linear.h"
#include "mdf/Logarithmic.h"
#include "mdf/One2One.h"
#include "mdf/Polynomial.h"
#include "mdf/Rational.h"
#include "mdf/TXBlockOp.h"
#include "mdf/Value2Tabular.h"
#include "mdf/Value2Value.h"
#include "mdf/ValueRange2Tabular.h"
#include "mdf/ValueRange2ValTab.h"

// Version 3 CC block (file byte order):
//   offset | width | field
//   0      | 2     | "CC"
//   2      | 2     | block size (u16)
//   4      | 2     | physical range valid (u16)        not kept
//   6      | 8     | minimum physical value (double)   not kept
//   14     | 8     | maximum physical value (double)   not kept
//   22     | 20    | unit, zero-padded
//   42     | 2     | formula identifier (u16)
//   44     | 2     | size information: table entries (u16)
//   46     | ...   | formula data:
//                    0, 6-9: parameters P1.. (doubles), as many as the size holds
//                    1, 2:   entries of raw (double), physical (double)
//                    10:     formula text, char[256]
//                    11:     entries of raw (double), text char[32]
//                    12:     entries of lower, upper (doubles), TX link (u32);
//                            entry 0 holds the default text
//
// Version 4 CC block (little-endian), L = link count of the header:
//   offset     | width         | field
//   0          | 24            | header "##CC"
//   24         | 8             | cc_tx_name                  not used
//   32         | 8             | cc_md_unit
//   40         | 8             | cc_md_comment               not used
//   48         | 8             | cc_cc_inverse               not used
//   56         | 8 * (L - 4)   | cc_ref: TX/MD texts or nested CC blocks
//   24 + 8L    | 1             | cc_type
//   25 + 8L    | 1             | cc_precision                skipped
//   26 + 8L    | 2             | cc_flags                    skipped
//   28 + 8L    | 2             | cc_ref_count (u16)
//   30 + 8L    | 2             | cc_val_count (u16)
//   32 + 8L    | 16            | cc_phy_range_min/max        skipped
//   48 + 8L    | 8 * val_count | cc_val (doubles)
namespace {
// Version 3
constexpr size_t kV3FixedSize = 46;
constexpr size_t kV3UnitOffset = 22;
constexpr size_t kV3UnitWidth = 20;
constexpr size_t kV3FormulaOffset = 42;
constexpr size_t kV3SizeInfoOffset = 44;
constexpr size_t kV3FormulaTextWidth = 256;
constexpr size_t kV3TableTextWidth = 32;
constexpr size_t kV3PairEntryWidth = 16;                      // formulas 1, 2
constexpr size_t kV3TextEntryWidth = 8 + kV3TableTextWidth;   // formula 11
constexpr size_t kV3RangeEntryWidth = 8 + 8 + 4;              // formula 12
constexpr uint64_t kV3MaxBlockSize = 0xFFFF;
// Parameters present once the room after the fixed part exceeds these sizes.
constexpr uint64_t kV3RoomForP1P2 = 15;
constexpr uint64_t kV3RoomForP3toP6 = 47;
constexpr uint64_t kV3RoomForP7 = 55;

enum V3Formula : uint16_t {
  kV3Linear = 0,
  kV3TableInterpolate = 1,
  kV3TableNextLower = 2,
  kV3Polynomial = 6,
  kV3Exponential = 7,
  kV3Logarithmic = 8,
  kV3Rational = 9,
  kV3TextFormula = 10,
  kV3ValueToText = 11,
  kV3RangeToText = 12,
  kV3Identity = 65535,
};

// Version 4
constexpr uint64_t kV4FixedLinks = 4;  // name, unit, comment, inverse
constexpr size_t kV4UnitLink = 1;
constexpr size_t kV4DataSize = 1 + 1 + 2 + 2 + 2 + 16;  // type .. physical range
constexpr size_t kV4TypeOffset = 0;                    // within the data part
constexpr size_t kV4RefCountOffset = 4;
constexpr size_t kV4ValCountOffset = 6;
constexpr size_t kV4ValueWidth = 8;

enum V4Type : uint8_t {
  kV4Identity = 0,
  kV4Linear = 1,
  kV4Rational = 2,
  kV4TextFormula = 3,
  kV4TableInterpolate = 4,
  kV4TableNearest = 5,
  kV4RangeToValue = 6,
  kV4ValueToText = 7,
  kV4RangeToText = 8,
};

// Type codes kept for conversions that have no version 3 formula number.
constexpr uint32_t kCodeTableNearest = 1000;
constexpr uint32_t kCodeRangeToValue = 1001;
constexpr uint32_t kCodeValueToTextV4 = 1002;

// Bytes that one channel's tree of nested tables and texts may count beyond
// the size of the file, each reference counted as if it held its own copy.
// Nested blocks are shared in memory, but GetStates still walks every
// reference, so this bounds its work. Distinct blocks never add up to more
// than the file; the allowance covers small conversions that a table shares
// between keys.
constexpr uint64_t kTreeBytesAllowance = uint64_t{1} << 20;
}  // namespace

CCCBlockOp::CCCBlockOp(FILE* file, CBlockOp* parent) : CBlockOp("CC", file, parent) {}

CCCBlockOp::~CCCBlockOp() = default;

StateMap CCCBlockOp::GetStates() {
  return m_conversion ? m_conversion->GetStates() : StateMap();
}

bool CCCBlockOp::GetLinearFormula(double& factor, double& offset) const {
  return m_conversion != nullptr && m_conversion->GetLinearFormula(factor, offset);
}

const CCCBlockOp* CCCBlockOp::FormulaReached(const RawSpan& span) const {
  if (span.Empty()) return nullptr;
  if (m_typeCode == kV3TextFormula) return this;
  return m_conversion ? m_conversion->FormulaReached(span) : nullptr;
}

const std::string& CCCBlockOp::GetFormula() const {
  static const std::string kNone;
  const auto* formula = dynamic_cast<const CTextFormula*>(m_conversion.get());
  return formula != nullptr ? formula->GetExpression() : kNone;
}

std::shared_ptr<CCCBlockOp> CCCBlockOp::ReadShared(CBlockOp* parent, uint64_t offset,
                                                   bool littleEndian) {
  bool corrupt = false;
  return parent != nullptr ? ReadKept(parent, offset, littleEndian, corrupt) : nullptr;
}

std::shared_ptr<CCCBlockOp> CCCBlockOp::ReadKept(CBlockOp* parent, uint64_t offset,
                                                 bool littleEndian, bool& corrupt) {
  corrupt = false;
  CMdfStream* stream = parent->GetStream();
  if (std::shared_ptr<CCCBlockOp> kept = stream->FindConversion(offset)) return kept;
  auto block = std::make_shared<CCCBlockOp>(stream->File(), parent);
  if (!block->ReadData(offset, littleEndian)) {
    corrupt = block->m_corrupt;
    return nullptr;
  }
  // What the conversion keeps is at most a small multiple of its block's
  // length; overlapping blocks could otherwise add up to far more than the
  // file.
  if (!stream->ChargeTableBytes(block->m_span)) {
    corrupt = true;
    return nullptr;
  }
  // Read completely: nothing in its tree refers to the blocks being read
  // above it (that would have been a cycle), so whoever links to it later
  // can take it as it is.
  block->m_parent = nullptr;
  stream->KeepConversion(offset, block);
  return block;
}

CCCBlockOp* CCCBlockOp::Root() {
  CCCBlockOp* root = this;
  while (auto* up = dynamic_cast<CCCBlockOp*>(root->GetParentBlock())) root = up;
  return root;
}

unsigned CCCBlockOp::Level() const {
  unsigned level = 1;
  for (const CBlockOp* b = GetParentBlock(); dynamic_cast<const CCCBlockOp*>(b) != nullptr;
       b = b->GetParentBlock()) {
    ++level;
  }
  return level;
}

bool CCCBlockOp::ChargeRoot(uint64_t bytes) {
  CCCBlockOp* root = Root();
  const uint64_t limit = GetStream()->Size() + kTreeBytesAllowance;
  if (bytes > limit - root->m_rootBytes) {
    m_corrupt = true;
    return false;
  }
  root->m_rootBytes += bytes;
  return true;
}

bool CCCBlockOp::Charge(uint64_t bytes) {
  if (!ChargeRoot(bytes)) return false;
  m_treeBytes += bytes;
  return true;
}

bool CCCBlockOp::ReadText(uint64_t link, bool littleEndian, std::string& text) {
  return link != 0 && CTXBlockOp::ReadText(this, link, littleEndian, text);
}

bool CCCBlockOp::ReadData(uint64_t offset, bool littleEndian) {
  m_conversion.reset();
  m_typeCode = kNoConversion;
  m_unit.clear();
  m_corrupt = false;
  m_height = 0;
  m_rootBytes = 0;
  BLOCKHEAD head;
  if (ReadBlock(&head, offset, littleEndian) == 0) return false;
  m_treeBytes = GetLength();
  m_span = GetLength();
  // A nested block's values count into its root's tree as well.
  if (Level() > 1 && !ChargeRoot(GetLength())) return false;
  if (!(IsVersion4() ? ReadV4(littleEndian) : ReadV3(littleEndian))) return false;
  // A range table settles the code of its default when it lists its states;
  // settled here, a value converts the same whether or not anyone has asked
  // for the states yet.
  if (m_typeCode == kV3RangeToText && m_conversion) (void)m_conversion->GetStates();
  return true;
}

bool CCCBlockOp::ReadV3(bool littleEndian) {
  uint8_t fixed[kV3FixedSize];
  if (!ReadBytes(fixed + kHeaderSizeV3, kV3FixedSize - kHeaderSizeV3)) return false;
  const uint16_t formula = LoadU16(fixed + kV3FormulaOffset, littleEndian);
  const uint16_t entries = LoadU16(fixed + kV3SizeInfoOffset, littleEndian);
  m_typeCode = formula;
  m_unit = LoadText(fixed + kV3UnitOffset, kV3UnitWidth);

  // The table's entries, width bytes each; they must lie inside the block,
  // which is checked before anything is allocated. A table too large for
  // the 16-bit block size is real: writers let the size wrap. Its entry
  // count tells its extent then, as far as the file holds it.
  const uint64_t room = GetLength() > kV3FixedSize ? GetLength() - kV3FixedSize : 0;
  std::vector<uint8_t> data;
  auto readEntries = [&](size_t width) {
    const uint64_t bytes = uint64_t{entries} * width;
    if (bytes > room) {
      if (kV3FixedSize + bytes <= kV3MaxBlockSize || !m_stream->Fits(entries, width)) return false;
      if (!Charge(bytes - room)) return false;
      m_span = kV3FixedSize + bytes;
    }
    data.resize(entries * width);
    return ReadBytes(data.data(), data.size());
  };

  switch (formula) {
    case kV3Linear:
    case kV3Polynomial:
    case kV3Exponential:
    case kV3Logarithmic:
    case kV3Rational: {
      // Parameters the block is too short to hold stay 0, as fields past a
      // block's stated length do elsewhere in the reader.
      double p[7] = {0, 0, 0, 0, 0, 0, 0};
      size_t count = 0;
      if (room > kV3RoomForP1P2) count = 2;
      if (room > kV3RoomForP3toP6) count = 6;
      if (room > kV3RoomForP7) count = 7;
      for (size_t i = 0; i < count; ++i) {
        if (!ReadF64(p[i], littleEndian)) return false;
      }
      if (formula == kV3Linear) m_conversion = std::make_unique<CLinear>(p[0], p[1]);
      if (formula == kV3Polynomial) {
        m_conversion = std::make_unique<CPolynomial>(p[0], p[1], p[2], p[3], p[4], p[5]);
      }
      if (formula == kV3Exponential) {
        m_conversion = std::make_unique<CExponential>(p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
      }
      if (formula == kV3Logarithmic) {
        m_conversion = std::make_unique<CLogarithmic>(p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
      }
      if (formula == kV3Rational) {
        m_conversion = std::make_unique<CRational>(p[0], p[1], p[2], p[3], p[4], p[5]);
      }
      return true;
    }
    case kV3TableInterpolate:
    case kV3TableNextLower: {
      auto* table = new CValue2Value(formula == kV3TableInterpolate ? CValue2Value::Interpolate
                                                                    : CValue2Value::NextLower);
      m_conversion.reset(table);
      if (!readEntries(kV3PairEntryWidth)) return false;
      for (size_t i = 0; i < entries; ++i) {
        const uint8_t* e = data.data() + i * kV3PairEntryWidth;
        table->AddKeyValue(LoadF64(e, littleEndian), LoadF64(e + 8, littleEndian));
      }
      return true;
    }
    case kV3TextFormula: {
      uint8_t text[kV3FormulaTextWidth];
      if (!ReadBytes(text, sizeof text)) return false;
      auto formulaText = std::make_unique<CTextFormula>();
      formulaText->SetVariable("X1");
      formulaText->SetExpression(LoadText(text, sizeof text));
      m_conversion = std::move(formulaText);
      return true;
    }
    case kV3ValueToText: {
      auto* table = new CValue2Tabular();
      m_conversion.reset(table);
      if (!readEntries(kV3TextEntryWidth)) return false;
      for (size_t i = 0; i < entries; ++i) {
        const uint8_t* e = data.data() + i * kV3TextEntryWidth;
        table->AddConversion(LoadF64(e, littleEndian), LoadText(e + 8, kV3TableTextWidth), false);
      }
      return true;
    }
    case kV3RangeToText: {
      auto* table = new CValueRange2Tabular();
      m_conversion.reset(table);
      if (!readEntries(kV3RangeEntryWidth)) return false;
      // Filled from the last entry down: the last entry gets state code 0 and
      // wins where ranges overlap. Entry 0 carries the default text.
      std::string text;
      for (size_t i = entries; i-- > 0;) {
        const uint8_t* e = data.data() + i * kV3RangeEntryWidth;
        if (!ReadText(LoadU32(e + 16, littleEndian), littleEndian, text)) continue;
        if (!Charge(text.size())) return false;
        if (i == 0) {
          table->SetDefault(text);
        } else {
          table->AddConversion(LoadF64(e, littleEndian), LoadF64(e + 8, littleEndian), text);
        }
      }
      return true;
    }
    case kV3Identity:
      m_conversion = std::make_unique<COne2One>();
      return true;
    default:
      return true;
  }
}

bool CCCBlockOp::ReadNested(uint64_t link, bool littleEndian, std::shared_ptr<CCCBlockOp>& nested) {
  nested.reset();
  // A block read before cannot lead back here (its tree was complete before
  // this block was reached); one not read yet must not be an ancestor.
  std::shared_ptr<CCCBlockOp> kept = GetStream()->FindConversion(link);
  const unsigned below = kept ? kept->m_height + 1 : 1;
  if ((!kept && HasAncestorAt(link)) || Level() + below > kMaxNesting) {
    m_corrupt = true;
    return false;
  }
  if (kept) {
    // Counted into another tree when it was read: count it into this one too.
    if (!ChargeRoot(kept->m_treeBytes)) return false;
    nested = std::move(kept);
  } else {
    bool corrupt = false;
    nested = ReadKept(this, link, littleEndian, corrupt);
    if (corrupt) {
      m_corrupt = true;
      return false;
    }
    if (!nested) return true;  // unreadable: no entry
  }
  m_treeBytes += nested->m_treeBytes;
  m_height = std::max(m_height, nested->m_height + 1);
  return true;
}

bool CCCBlockOp::ReadReferences(const uint64_t* refs, size_t count, bool littleEndian,
                                const AddReference& add) {
  std::string text;
  std::shared_ptr<CCCBlockOp> nested;
  for (size_t j = 0; j < count; ++j) {
    if (refs[j] == 0) continue;
    // A block already read as a conversion is no text: no need to try.
    if (!GetStream()->FindConversion(refs[j]) && ReadText(refs[j], littleEndian, text)) {
      if (!Charge(text.size())) return false;
      add(j, text, nullptr);
      continue;
    }
    if (!ReadNested(refs[j], littleEndian, nested)) return false;
    if (nested) add(j, std::string(), std::move(nested));
  }
  return true;
}

bool CCCBlockOp::ReadV4(bool littleEndian) {
  if (GetLinkCount() < kV4FixedLinks) return false;
  // ReadBlock checked that the links fit in the block.
  std::vector<uint64_t> links(static_cast<size_t>(GetLinkCount()));
  for (auto& link : links) {
    if (!ReadU64(link, true)) return false;
  }
  const uint64_t refCountRead = links.size() - kV4FixedLinks;

  uint8_t data[kV4DataSize];
  if (!ReadBytes(data, sizeof data)) return false;
  const uint8_t type = data[kV4TypeOffset];
  const uint16_t refCount = LoadU16(data + kV4RefCountOffset, true);
  const uint16_t valCount = LoadU16(data + kV4ValCountOffset, true);
  if (refCount > refCountRead) return false;
  // The values must lie inside the block; checked before allocating them.
  const uint64_t used = kHeaderSizeV4 + GetLinkCount() * 8 + kV4DataSize;
  if (static_cast<uint64_t>(valCount) * kV4ValueWidth > GetLength() - used) return false;
  std::vector<double> values(valCount);
  {
    std::vector<uint8_t> raw(values.size() * kV4ValueWidth);
    if (!ReadBytes(raw.data(), raw.size())) return false;
    for (size_t i = 0; i < values.size(); ++i) values[i] = LoadF64(raw.data() + i * 8, true);
  }
  const uint64_t* refs = links.data() + kV4FixedLinks;

  switch (type) {
    case kV4Identity:
      m_conversion = std::make_unique<COne2One>();
      break;
    case kV4Linear:
      if (valCount < 2) return false;
      m_typeCode = kV3Linear;
      m_conversion = std::make_unique<CLinear>(values[0], values[1]);
      break;
    case kV4Rational:
      if (valCount < 6) return false;
      m_typeCode = kV3Rational;
      m_conversion = std::make_unique<CRational>(values[0], values[1], values[2], values[3],
                                                 values[4], values[5]);
      break;
    case kV4TextFormula: {
      m_typeCode = kV3TextFormula;
      if (refCount == 0) return false;
      std::string text;
      if (ReadText(refs[0], littleEndian, text)) {
        if (!Charge(text.size())) return false;
        auto formula = std::make_unique<CTextFormula>();
        formula->SetVariable("X");
        formula->SetExpression(text);
        m_conversion = std::move(formula);
      }
      break;
    }
    case kV4TableInterpolate:
    case kV4TableNearest: {
      m_typeCode = type == kV4TableInterpolate ? uint32_t{kV3TableInterpolate} : kCodeTableNearest;
      auto* table = new CValue2Value(type == kV4TableInterpolate ? CValue2Value::Interpolate
                                                                 : CValue2Value::Nearest);
      m_conversion.reset(table);
      // An odd last value has no partner and is left out.
      for (size_t i = 0; i + 1 < values.size(); i += 2) table->AddKeyValue(values[i], values[i + 1]);
      break;
    }
    case kV4RangeToValue: {
      m_typeCode = kCodeRangeToValue;
      auto* table = new CValueRange2ValTab();
      m_conversion.reset(table);
      const size_t triples = values.empty() ? 0 : (values.size() - 1) / 3;
      for (size_t i = 0; i < triples; ++i) {
        table->AddValueTable(values[3 * i], values[3 * i + 1], values[3 * i + 2]);
      }
      // Without any value there is no default either: raw values then stand.
      if (!values.empty()) table->SetDefaultVal(values[3 * triples]);
      break;
    }
    case kV4ValueToText: {
      m_typeCode = kCodeValueToTextV4;
      auto* table = new CValue2Tabular();
      m_conversion.reset(table);
      // References past the keys give the default.
      const bool ok = ReadReferences(
          refs, refCount, littleEndian,
          [&](size_t j, const std::string& text, std::shared_ptr<CCCBlockOp> nested) {
            const bool isDefault = j >= values.size();
            const double key = isDefault ? 0.0 : values[j];
            if (nested) {
              table->AddConversion(key, std::move(nested), isDefault);
            } else {
              table->AddConversion(key, text, isDefault);
            }
          });
      if (!ok) return false;
      break;
    }
    case kV4RangeToText: {
      m_typeCode = kV3RangeToText;
      auto* table = new CValueRange2Tabular();
      m_conversion.reset(table);
      // References past the (lower, upper) pairs give the default.
      const size_t pairs = values.size() / 2;
      const bool ok = ReadReferences(
          refs, refCount, littleEndian,
          [&](size_t j, const std::string& text, std::shared_ptr<CCCBlockOp> nested) {
            if (j >= pairs) {
              if (nested) {
                table->SetDefault(std::move(nested));
              } else {
                table->SetDefault(text);
              }
            } else if (nested) {
              table->AddConversion(values[2 * j], values[2 * j + 1], std::move(nested));
            } else {
              table->AddConversion(values[2 * j], values[2 * j + 1], text);
            }
          });
      if (!ok) return false;
      break;
    }
    default:
      break;
  }

  std::string unit;
  if (ReadText(links[kV4UnitLink], littleEndian, unit)) {
    if (!Charge(unit.size())) return false;
    m_unit = std::move(unit);
  }
  return true;
}
