#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mdf/ConversionType.h"

class CCCBlockOp;

// Value-range-to-text table. Each range added gets the next index, which is
// its state code; the first range holding the raw value (see InRange) wins.
// A range carries either a text or a nested CC block (MDF 4).
class CValueRange2Tabular : public CConversionType {
 public:
  CValueRange2Tabular();
  ~CValueRange2Tabular() override;

  void AddConversion(double minimum, double maximum, const std::string& text);
  // Keeps a share of block, which other tables and channels of the file may
  // hold as well. A null block is ignored and adds no range.
  void AddConversion(double minimum, double maximum, std::shared_ptr<CCCBlockOp> block);
  void AddConversion(double minimum, double maximum, CCCBlockOp* block);  // takes ownership
  // A later default replaces an earlier one (text or block alike).
  void SetDefault(const std::string& text);
  void SetDefault(std::shared_ptr<CCCBlockOp> block);
  void SetDefault(CCCBlockOp* block);  // takes ownership

  // (minimum, maximum) of a range; (0, 0) for an index outside the list.
  std::pair<double, double> GetRange(int32_t index) const;

  // Also settles the default text's state code (one above the largest code
  // listed), which GetPhyVal uses from then on. A table that lists texts
  // lists its default too, with the empty text when it has none, so that
  // every value outside the ranges takes a code of its own; a table without
  // a default and without states leaves such values as they are.
  StateMap GetStates() override;
  bool GetPhyVal(double& value) override;
  // A nested block converts the raw value as the same kind.
  bool GetPhyValOf(double& value, RawKind kind) override;
  // A range's nested block is reached by the part of the span inside the
  // range (whether an earlier range takes it first is not asked: that would
  // cost the square of the ranges); the default by the whole span unless the
  // ranges leave it no value.
  const CCCBlockOp* FormulaReached(const RawSpan& span) const override;

 private:
  std::vector<std::pair<double, double>> m_ranges;
  std::map<int32_t, std::shared_ptr<CCCBlockOp>> m_scaleConversions;  // shared
  std::map<int32_t, std::string> m_texts;
  std::shared_ptr<CCCBlockOp> m_defaultConversion;  // shared, may be null
  std::string m_defaultText;
  int32_t m_defaultStateCode = 0;
  bool m_defaultListed = false;  // GetStates listed the default (text or empty)
};
