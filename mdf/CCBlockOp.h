#pragma once
// Reader of a conversion (CC) block, MDF version 3 or 4. It turns the block
// into a CConversionType, which it owns, and keeps the block's unit. The
// channel reader owns one per channel with a conversion link; the text tables
// of version 4 own further CCCBlockOp objects for their nested conversions.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "mdf/BlockOp.h"
#include "mdf/ConversionType.h"

class CCCBlockOp : public CBlockOp {
 public:
  // Type code of a block that made no conversion (and of the identity).
  static constexpr uint32_t kNoConversion = 65535;
  // Deepest chain of nested conversion tables read below a channel's block;
  // real files nest one or two levels.
  static constexpr unsigned kMaxNesting = 16;

  // file: the open MDF file (owned by the ID block). parent: the channel block,
  // or the CC block whose table refers to this one.
  CCCBlockOp(FILE* file, CBlockOp* parent);
  ~CCCBlockOp() override;

  // Reads the CC block at offset and builds its conversion. False when the
  // block cannot be read or is corrupt (which fails the channel).
  [[nodiscard]] bool ReadData(uint64_t offset, bool littleEndian) override;

  // The conversion's GetPhyVal; false, value untouched, without a conversion.
  bool GetPhyVal(double& value) {
    return m_conversion != nullptr && m_conversion->GetPhyVal(value);
  }
  // The conversion's states; empty without a conversion.
  StateMap GetStates();
  // The conversion's linear form; false, arguments untouched, without one.
  bool GetLinearFormula(double& factor, double& offset) const;
  const char* GetUnit() const { return m_unit.c_str(); }

  // The conversion built by ReadData, null when the block made none.
  const CConversionType* GetConversion() const { return m_conversion.get(); }
  // Formula identifier (version 3) or the code of the conversion made
  // (version 4): 0 linear, 1 interpolated table, 2 next-lower table,
  // 6 to 9 parametric, 10 text formula, 11 and 1002 value-to-text,
  // 12 range-to-text, 1000 nearest-key table, 1001 range-to-value,
  // 65535 none or identity.
  uint32_t GetTypeCode() const { return m_typeCode; }

 private:
  [[nodiscard]] bool ReadV3(bool littleEndian);
  [[nodiscard]] bool ReadV4(bool littleEndian);
  // Reads one reference of a version 4 table: a text (isText), or else a
  // nested conversion block (nested). Answers false only for corruption that
  // must fail the whole block; an unreadable reference gives neither.
  [[nodiscard]] bool ReadReference(uint64_t link, bool littleEndian, bool& isText,
                                   std::string& text, std::unique_ptr<CCCBlockOp>& nested);
  // Reads the TX (or MD) text at link; false when there is none.
  bool ReadText(uint64_t link, bool littleEndian, std::string& text);
  // Counts bytes kept by this block's whole tree of nested tables against a
  // limit tied to the file size; false (and corrupt) once it is passed.
  [[nodiscard]] bool Charge(uint64_t bytes);
  CCCBlockOp* Root();

  std::unique_ptr<CConversionType> m_conversion;  // owned, null until read
  uint32_t m_typeCode = kNoConversion;
  std::string m_unit;
  // Set when the read failed for a reason that must fail the enclosing table
  // too (a cycle, too deep a nesting, too much shared data).
  bool m_corrupt = false;
  uint64_t m_treeBytes = 0;  // used in the root block of a nested tree only
};
