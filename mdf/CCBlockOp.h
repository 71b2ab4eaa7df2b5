#pragma once
// Reader of a conversion (CC) block, MDF version 3 or 4. It turns the block
// into a CConversionType, which it owns, and keeps the block's unit.
//
// Within one file a conversion block is read once: every channel whose
// conversion link names it, and every version 4 text table that refers to it
// as a nested conversion, shares the one object (the file's stream keeps them
// by offset). Real files give one enumeration table to many signals, and a
// hostile one can link thousands of channels to one large table; a copy per
// link would make memory grow with links times table size.
//
// Sharing is safe because a conversion is not changed once read: GetPhyVal
// only looks up, and the one value GetStates settles (the default state code
// of a range table) comes out the same whoever asks first.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "mdf/BlockOp.h"
#include "mdf/ConversionType.h"

class CCCBlockOp : public CBlockOp {
 public:
  // Type code of a block that made no conversion (and of the identity).
  static constexpr uint32_t kNoConversion = 65535;
  // Deepest chain of nested conversion tables below a channel's block,
  // counted as if every reference held its own copy; real files nest one or
  // two levels.
  static constexpr unsigned kMaxNesting = 16;

  // file: the open MDF file (owned by the ID block). parent: the block that
  // links to this one (a channel, or the CC block whose table refers to it),
  // or null for a block read on its own stream.
  CCCBlockOp(FILE* file, CBlockOp* parent);
  ~CCCBlockOp() override;

  // The conversion block at offset, read once per file: the first call reads
  // it as a child of parent and keeps it in parent's stream; every later call
  // for that offset answers the same object. Null when the block cannot be
  // read or is corrupt (which fails the channel). A kept block refers to no
  // parent: it belongs to no single channel.
  [[nodiscard]] static std::shared_ptr<CCCBlockOp> ReadShared(CBlockOp* parent, uint64_t offset,
                                                              bool littleEndian);

  // Reads the CC block at offset and builds its conversion. False when the
  // block cannot be read or is corrupt (which fails the channel).
  [[nodiscard]] bool ReadData(uint64_t offset, bool littleEndian) override;

  // The conversion's GetPhyVal; false, value untouched, without a conversion.
  bool GetPhyVal(double& value) {
    return m_conversion != nullptr && m_conversion->GetPhyVal(value);
  }
  // The same for a raw value of the given kind (see CConversionType::GetPhyValOf).
  bool GetPhyVal(double& value, RawKind kind) {
    return m_conversion != nullptr && m_conversion->GetPhyValOf(value, kind);
  }
  // The conversion's states; empty without a conversion.
  StateMap GetStates();
  // The conversion's linear form; false, arguments untouched, without one.
  bool GetLinearFormula(double& factor, double& offset) const;
  const char* GetUnit() const { return m_unit.c_str(); }

  // This block when it is a text formula (whose values stay raw, as they do
  // without a conversion when its text cannot be read), else the formula
  // block that some value of span reaches through the tables nested here;
  // null when none. See CConversionType::FormulaReached.
  const CCCBlockOp* FormulaReached(const RawSpan& span) const;
  // The text of a text formula; empty for any other block, or when the
  // formula's text could not be read.
  const std::string& GetFormula() const;

  // The conversion built by ReadData, null when the block made none.
  const CConversionType* GetConversion() const { return m_conversion.get(); }
  // Formula identifier (version 3) or the code of the conversion made
  // (version 4): 0 linear, 1 interpolated table, 2 next-lower table,
  // 6 to 9 parametric, 10 text formula, 11 and 1002 value-to-text,
  // 12 range-to-text, 1000 nearest-key table, 1001 range-to-value,
  // 65535 none or identity.
  uint32_t GetTypeCode() const { return m_typeCode; }

 private:
  // A readable reference of a version 4 table: its position, and either a
  // text (nested null) or a nested conversion.
  using AddReference =
      std::function<void(size_t index, const std::string& text, std::shared_ptr<CCCBlockOp> nested)>;

  // Reads (or takes from the stream's blocks already read) the block at
  // offset as a child of parent. Null when it cannot be read; corrupt tells
  // whether that must fail the enclosing table too.
  static std::shared_ptr<CCCBlockOp> ReadKept(CBlockOp* parent, uint64_t offset,
                                              bool littleEndian, bool& corrupt);
  [[nodiscard]] bool ReadV3(bool littleEndian);
  [[nodiscard]] bool ReadV4(bool littleEndian);
  // Reads the first count references of a version 4 table in order and hands
  // each readable one to add; zero and unreadable references are skipped.
  // False when one is corrupt, which fails the whole block.
  [[nodiscard]] bool ReadReferences(const uint64_t* refs, size_t count, bool littleEndian,
                                    const AddReference& add);
  // The nested block at link, for this block's table; null when unreadable.
  // False only for corruption (a cycle, too deep a nesting, too large a tree).
  [[nodiscard]] bool ReadNested(uint64_t link, bool littleEndian,
                                std::shared_ptr<CCCBlockOp>& nested);
  // Reads the TX (or MD) text at link; false when there is none.
  bool ReadText(uint64_t link, bool littleEndian, std::string& text);
  // Counts bytes kept by this block into its tree and into the tree being
  // read from the root; false (and corrupt) once that passes a limit tied to
  // the file size. ChargeRoot counts into the root's tree only.
  [[nodiscard]] bool Charge(uint64_t bytes);
  [[nodiscard]] bool ChargeRoot(uint64_t bytes);
  CCCBlockOp* Root();
  // 1 for a block without a CC parent, one more per CC ancestor.
  unsigned Level() const;

  std::unique_ptr<CConversionType> m_conversion;  // owned, null until read
  uint32_t m_typeCode = kNoConversion;
  std::string m_unit;
  // Set when the read failed for a reason that must fail the enclosing table
  // too (a cycle, too deep a nesting, too much shared data).
  bool m_corrupt = false;
  // Levels of nested tables below this block (0 without any).
  unsigned m_height = 0;
  // Bytes of this block's tree as if every reference held a copy of what it
  // refers to: the block's length, its texts and unit, and the tree of each
  // nested reference. A table that takes this block in counts that much.
  uint64_t m_treeBytes = 0;
  // While a tree is read from this block as its root: the bytes counted so
  // far (the nested blocks' lengths, texts and units; not its own length).
  uint64_t m_rootBytes = 0;
  // Bytes of the file the block was read from: its length, or more for a
  // version 3 table whose size wrapped.
  uint64_t m_span = 0;
};
