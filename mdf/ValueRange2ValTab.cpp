#include "mdf/ValueRange2ValTab.h"

void CValueRange2ValTab::AddValueTable(double minimum, double maximum, double value) {
  m_ranges.emplace_back(minimum, maximum);
  m_values.push_back(value);
}

void CValueRange2ValTab::SetDefaultVal(double value) {
  m_defaultValue = value;
  m_hasDefault = true;
}

bool CValueRange2ValTab::GetPhyVal(double& value) {
  const double x = value;
  for (size_t i = 0; i < m_ranges.size(); ++i) {
    if (m_ranges[i].first <= x && x <= m_ranges[i].second) {
      value = m_values[i];
      return true;
    }
  }
  if (m_hasDefault) value = m_defaultValue;
  return true;
}
