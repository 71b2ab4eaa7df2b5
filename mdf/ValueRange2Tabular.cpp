/*
 * Holds ranges, each with either a text or a shared nested block, in m_ranges; a range's position
 * there is its index, and a text range's index is also its state code. GetStates lists those
 * codes, folds in the states of the nested and default blocks, and settles the default text's
 * code, which GetPhyValOf returns from then on for values outside every range. GetPhyValOf scans
 * the ranges in the order added. FormulaReached asks which nested or default block a span of raw
 * values can reach.
 */
#include "mdf/ValueRange2Tabular.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "mdf/CCBlockOp.h"

namespace {
// One above code, truncated toward zero, as a 32-bit code. Nested tables can
// list codes far outside the 32-bit range; those saturate instead of
// overflowing.
int32_t NextCode(double code) {
  // Truncation first, then one added: 3.7 gives 4, -2.5 gives -1.
  const double next = std::trunc(code) + 1.0;
  // The limits compare as doubles, which hold both 32-bit limits exactly.
  if (next >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (next <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(next);
}
}  // namespace

CValueRange2Tabular::CValueRange2Tabular() = default;
CValueRange2Tabular::~CValueRange2Tabular() = default;

void CValueRange2Tabular::AddConversion(double minimum, double maximum, const std::string& text) {
  // The index is taken before the range is appended, so it equals the new range's position, and
  // text and block ranges share one numbering: text, block, text gives texts at 0 and 2 and a
  // block at 1.
  m_texts[static_cast<int32_t>(m_ranges.size())] = text;
  m_ranges.emplace_back(minimum, maximum);
}

void CValueRange2Tabular::AddConversion(double minimum, double maximum,
                                        std::shared_ptr<CCCBlockOp> block) {
  // Returning before the append keeps a null block from taking an index.
  if (!block) return;
  m_scaleConversions[static_cast<int32_t>(m_ranges.size())] = std::move(block);
  m_ranges.emplace_back(minimum, maximum);
}

void CValueRange2Tabular::AddConversion(double minimum, double maximum, CCCBlockOp* block) {
  // The table owns the block from here; a null pointer is then ignored by the overload above.
  AddConversion(minimum, maximum, std::shared_ptr<CCCBlockOp>(block));
}

void CValueRange2Tabular::SetDefault(const std::string& text) {
  m_defaultText = text;
  // GetPhyValOf tries the default block before the default text, so a text default has to drop it.
  m_defaultConversion.reset();
}

void CValueRange2Tabular::SetDefault(std::shared_ptr<CCCBlockOp> block) {
  if (!block) return;
  m_defaultConversion = std::move(block);
  m_defaultText.clear();
}

void CValueRange2Tabular::SetDefault(CCCBlockOp* block) {
  SetDefault(std::shared_ptr<CCCBlockOp>(block));
}

std::pair<double, double> CValueRange2Tabular::GetRange(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_ranges.size()) return {0.0, 0.0};
  return m_ranges[static_cast<size_t>(index)];
}

StateMap CValueRange2Tabular::GetStates() {
  StateMap states;
  // Text codes are the range indices, written as doubles.
  for (const auto& entry : m_texts) states.emplace(static_cast<double>(entry.first), entry.second);
  for (auto& entry : m_scaleConversions) AddMissingStates(states, entry.second->GetStates());
  if (m_defaultConversion) {
    AddMissingStates(states, m_defaultConversion->GetStates());
  } else if (!m_defaultText.empty() || !states.empty()) {
    // A table of texts without a default text gives the values outside its
    // ranges the empty text, under a code of their own: left as raw values
    // they would read as the text of the range whose code they happen to
    // equal.
    if (!states.empty()) m_defaultStateCode = NextCode(states.rbegin()->first);
    // With states listed, say codes 0 and 2, the default code becomes 3; with none listed, only a
    // non-empty default text gets here, and its code keeps its earlier value, 0 at first.
    states.emplace(static_cast<double>(m_defaultStateCode), m_defaultText);
    m_defaultListed = true;
  }
  return states;
}

bool CValueRange2Tabular::GetPhyVal(double& value) { return GetPhyValOf(value, RawKind::kInteger); }

bool CValueRange2Tabular::GetPhyValOf(double& value, RawKind kind) {
  // The first range that holds the value wins, even when a later one holds it too.
  for (size_t i = 0; i < m_ranges.size(); ++i) {
    if (!InRange(m_ranges[i].first, m_ranges[i].second, value, kind)) continue;
    const int32_t index = static_cast<int32_t>(i);
    if (m_texts.find(index) != m_texts.end()) {
      value = static_cast<double>(index);
      return true;
    }
    auto nested = m_scaleConversions.find(index);
    // The nested block gets the same raw kind, so its own ranges are tested the same way.
    if (nested != m_scaleConversions.end()) return nested->second->GetPhyVal(value, kind);
    return false;
  }
  if (m_defaultConversion) return m_defaultConversion->GetPhyVal(value, kind);
  // Without any default, and before GetStates listed one, the raw value passes through unchanged.
  if (m_defaultText.empty() && !m_defaultListed) return true;
  value = static_cast<double>(m_defaultStateCode);
  return true;
}

const CCCBlockOp* CValueRange2Tabular::FormulaReached(const RawSpan& span) const {
  if (span.Empty()) return nullptr;
  for (const auto& [index, block] : m_scaleConversions) {
    // Each key was the range's index when it was inserted, so it is a valid position in m_ranges.
    const std::pair<double, double>& range = m_ranges[static_cast<size_t>(index)];
    if (const CCCBlockOp* formula = block->FormulaReached(span.Within(range.first, range.second))) {
      return formula;
    }
  }
  if (!m_defaultConversion) return nullptr;
  std::vector<std::pair<double, double>> ranges;
  ranges.reserve(m_ranges.size());
  // Each range is turned into the interval its bounds cover for the span's kind before asking
  // whether together they leave the span no value.
  for (const auto& range : m_ranges) ranges.push_back(RangeInterval(span.kind, range.first, range.second));
  return Covers(span, std::move(ranges)) ? nullptr : m_defaultConversion->FormulaReached(span);
}
