#pragma once
#include <map>
#include <memory>
#include <string>

#include "mdf/ConversionType.h"

class CCCBlockOp;

// Value-to-text table. A raw value equal to a key with a text is its own
// state code; a key may instead carry a nested CC block (MDF 4) that
// converts the value. Values matching no key go to the default conversion or
// the default text, whose state code is one above the largest key.
class CValue2Tabular : public CConversionType {
 public:
  CValue2Tabular();
  ~CValue2Tabular() override;

  // With isDefault the key is ignored and the text (block) becomes the
  // default, replacing an earlier one. A NaN key is ignored.
  void AddConversion(double key, const std::string& text, bool isDefault);
  // Keeps a share of block, which other tables and channels of the file may
  // hold as well. A null block is ignored.
  void AddConversion(double key, std::shared_ptr<CCCBlockOp> block, bool isDefault);
  // Takes ownership of block (also when it is dropped).
  void AddConversion(double key, CCCBlockOp* block, bool isDefault);

  StateMap GetStates() override;
  bool GetPhyVal(double& value) override;
  // A nested block converts the raw value as the same kind.
  bool GetPhyValOf(double& value, RawKind kind) override;
  // A key's nested block is reached by the key itself when the span holds
  // it and no text takes it first; the default by the whole span unless the
  // keys leave it no value.
  const CCCBlockOp* FormulaReached(const RawSpan& span) const override;

 private:
  std::map<double, std::shared_ptr<CCCBlockOp>> m_scaleConversions;  // shared
  std::map<double, std::string> m_texts;
  std::shared_ptr<CCCBlockOp> m_defaultConversion;  // shared, may be null
  std::string m_defaultText;
  double m_defaultStateCode = 0.0;
};
