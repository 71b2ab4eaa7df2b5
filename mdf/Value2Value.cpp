#include "mdf/Value2Value.h"

#include <cmath>
#include <iterator>

CValue2Value::CValue2Value(Interpolation mode) : m_mode(mode) {}

void CValue2Value::AddKeyValue(double key, double value) {
  // A NaN key would break the map's ordering and every later lookup.
  if (std::isnan(key)) return;
  m_table[key] = value;
}

bool CValue2Value::GetPhyVal(double& value) {
  if (m_table.empty()) return false;
  const double x = value;
  // NaN compares false against every key, so it lands on "no key greater".
  const auto upper = m_table.upper_bound(x);
  if (upper == m_table.end()) {
    value = std::prev(upper)->second;
    return true;
  }
  if (upper == m_table.begin()) {
    value = upper->second;
    return true;
  }
  const auto lower = std::prev(upper);
  switch (m_mode) {
    case Interpolate:
      value = lower->second +
              ((x - lower->first) / (upper->first - lower->first)) * (upper->second - lower->second);
      return true;
    case Nearest:
      value = (x - lower->first) > (upper->first - x) ? upper->second : lower->second;
      return true;
    case NextLower:
      value = lower->second;
      return true;
  }
  return false;
}
