#pragma once
#include <utility>
#include <vector>

#include "mdf/ConversionType.h"

// Value-range-to-value table: the first range (in the order added) holding
// the raw value (see InRange) gives the physical value; otherwise the default
// value does.
class CValueRange2ValTab : public CConversionType {
 public:
  CValueRange2ValTab() = default;
  void AddValueTable(double minimum, double maximum, double value);
  void SetDefaultVal(double value);

  // Always true. Before SetDefaultVal a value in no range is left as it is.
  bool GetPhyVal(double& value) override;
  bool GetPhyValOf(double& value, RawKind kind) override;

 private:
  double m_defaultValue = 0.0;
  bool m_hasDefault = false;
  std::vector<std::pair<double, double>> m_ranges;
  std::vector<double> m_values;  // one per range
};
