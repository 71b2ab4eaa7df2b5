#pragma once
#include <string>
#include <vector>

#include "mdf/ConversionType.h"

// Text-to-value table. Holds its entries but converts like the base (the
// raw value of a numeric channel has no text to look up).
class CText2Value : public CConversionType {
 public:
  CText2Value() = default;
  void AddKeyValue(const std::string& key, double value);
  void AddKey(const std::string& key);
  void AddValue(double value);
  void SetDefault(double value);

 private:
  std::vector<std::string> m_keys;
  std::vector<double> m_values;
  double m_default = 0.0;
};
