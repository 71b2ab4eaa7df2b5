/*
 * Collects table entries without using them to convert; AddKey and AddValue grow the two lists
 * independently, so their lengths may differ.
 */
#include "mdf/Text2Value.h"

void CText2Value::AddKeyValue(const std::string& key, double value) {
  m_keys.push_back(key);
  m_values.push_back(value);
}

void CText2Value::AddKey(const std::string& key) { m_keys.push_back(key); }

void CText2Value::AddValue(double value) { m_values.push_back(value); }

void CText2Value::SetDefault(double value) { m_default = value; }
