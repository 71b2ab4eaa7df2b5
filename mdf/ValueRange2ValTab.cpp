/*
 * AddValueTable fills m_ranges and m_values together, so range i gives value i; GetPhyValOf scans
 * the ranges in the order added, and the raw value is kept in x because value is overwritten.
 */
#include "mdf/ValueRange2ValTab.h"

void CValueRange2ValTab::AddValueTable(double minimum, double maximum, double value) {
  m_ranges.emplace_back(minimum, maximum);
  m_values.push_back(value);
}

void CValueRange2ValTab::SetDefaultVal(double value) {
  m_defaultValue = value;
  m_hasDefault = true;
}

bool CValueRange2ValTab::GetPhyVal(double& value) { return GetPhyValOf(value, RawKind::kInteger); }

bool CValueRange2ValTab::GetPhyValOf(double& value, RawKind kind) {
  const double x = value;
  for (size_t i = 0; i < m_ranges.size(); ++i) {
    if (InRange(m_ranges[i].first, m_ranges[i].second, x, kind)) {
      value = m_values[i];
      return true;
    }
  }
  if (m_hasDefault) value = m_defaultValue;
  return true;
}
