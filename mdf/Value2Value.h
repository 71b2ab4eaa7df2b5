#pragma once
#include <cstdint>
#include <map>

#include "mdf/ConversionType.h"

// Value-to-value table: the physical value is looked up among sorted keys.
// Below the smallest key the smallest key's value is used, at or above the
// largest key (or for NaN) the largest key's value.
class CValue2Value : public CConversionType {
 public:
  enum Interpolation : uint32_t {
    Interpolate = 0,  // linear between the neighbouring keys
    Nearest = 1,      // value of the nearer key; the lower one on a tie
    NextLower = 2,    // value of the next lower key
  };

  explicit CValue2Value(Interpolation mode);
  // A key given again takes the later value. A NaN key is ignored: it can
  // neither be ordered nor matched.
  void AddKeyValue(double key, double value);

  bool GetPhyVal(double& value) override;

 private:
  std::map<double, double> m_table;
  Interpolation m_mode;
};
