/*
 * Maps exact raw keys to a text or to a shared nested conversion block, with at most one default
 * of either kind. GetPhyValOf converts by exact key lookup, GetStates merges the texts with the
 * nested states, and FormulaReached finds a nested formula that some value of a span reaches.
 */
#include "mdf/Value2Tabular.h"

#include <cmath>
#include <utility>
#include <vector>

#include "mdf/CCBlockOp.h"

CValue2Tabular::CValue2Tabular() = default;
CValue2Tabular::~CValue2Tabular() = default;

void CValue2Tabular::AddConversion(double key, const std::string& text, bool isDefault) {
  // Text and block defaults exclude each other: setting one clears the other.
  if (isDefault) {
    m_defaultText = text;
    m_defaultConversion.reset();
    return;
  }
  // A NaN key would break the map's ordering; it can never equal a raw value.
  if (std::isnan(key)) return;
  m_texts[key] = text;
  // The default code stays one above the largest key and never drops below 0: keys 0, 5 and 2 give
  // 6.
  if (key + 1 > m_defaultStateCode) m_defaultStateCode = key + 1;
}

void CValue2Tabular::AddConversion(double key, std::shared_ptr<CCCBlockOp> block, bool isDefault) {
  if (!block) return;
  if (isDefault) {
    m_defaultConversion = std::move(block);
    m_defaultText.clear();
    return;
  }
  if (std::isnan(key)) return;
  // A key may sit in both maps; lookup then lets the text win.
  m_scaleConversions[key] = std::move(block);
  if (key + 1 > m_defaultStateCode) m_defaultStateCode = key + 1;
}

void CValue2Tabular::AddConversion(double key, CCCBlockOp* block, bool isDefault) {
  // Ownership passes at once, so a block refused for a NaN key is deleted on return.
  AddConversion(key, std::shared_ptr<CCCBlockOp>(block), isDefault);
}

StateMap CValue2Tabular::GetStates() {
  StateMap states(m_texts.begin(), m_texts.end());
  for (auto& entry : m_scaleConversions) AddMissingStates(states, entry.second->GetStates());
  if (m_defaultConversion) {
    AddMissingStates(states, m_defaultConversion->GetStates());
  } else if (!m_defaultText.empty()) {
    states.emplace(m_defaultStateCode, m_defaultText);
  }
  return states;
}

bool CValue2Tabular::GetPhyVal(double& value) { return GetPhyValOf(value, RawKind::kInteger); }

bool CValue2Tabular::GetPhyValOf(double& value, RawKind kind) {
  // A NaN raw value matches no key (the map's find would wrongly report the
  // first key as equal), so it goes to the default.
  if (!std::isnan(value)) {
    // A text key leaves value as it is: the raw value is its own state code.
    if (m_texts.find(value) != m_texts.end()) return true;
    auto nested = m_scaleConversions.find(value);
    if (nested != m_scaleConversions.end()) return nested->second->GetPhyVal(value, kind);
  }
  if (m_defaultConversion) return m_defaultConversion->GetPhyVal(value, kind);
  // Unmatched values stay raw when there is no default; with a default text, keys 0 and 5 send raw
  // 9 to 6.
  if (m_defaultText.empty()) return true;
  value = m_defaultStateCode;
  return true;
}

const CCCBlockOp* CValue2Tabular::FormulaReached(const RawSpan& span) const {
  if (span.Empty()) return nullptr;
  for (const auto& [key, block] : m_scaleConversions) {
    if (m_texts.count(key) != 0) continue;
    if (const CCCBlockOp* formula = block->FormulaReached(span.Only(key))) return formula;
  }
  if (!m_defaultConversion) return nullptr;
  std::vector<std::pair<double, double>> keys;
  for (const auto& entry : m_texts) keys.push_back(KeyInterval(span.kind, entry.first));
  for (const auto& entry : m_scaleConversions) keys.push_back(KeyInterval(span.kind, entry.first));
  // The default is asked only when the key intervals leave part of the span uncovered.
  return Covers(span, std::move(keys)) ? nullptr : m_defaultConversion->FormulaReached(span);
}
