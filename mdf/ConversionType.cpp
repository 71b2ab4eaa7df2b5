#include "mdf/ConversionType.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

bool RawSpan::Empty() const {
  if (nan) return false;
  if (kind == RawKind::kInteger) return !(std::ceil(lowest) <= std::floor(highest));
  return !(lowest <= highest);
}

RawSpan RawSpan::Within(double lower, double upper) const {
  RawSpan part{kind, std::max(lowest, lower), std::min(highest, upper), false};
  // No value lies in a range with a NaN bound, nor a floating-point one in
  // a range without room below its upper bound.
  if (std::isnan(lower) || std::isnan(upper) || (kind == RawKind::kFloat && !(lower < upper))) {
    part.lowest = 1.0;
    part.highest = 0.0;
  }
  return part;
}

RawSpan RawSpan::Only(double x) const {
  const bool held = lowest <= x && x <= highest && (kind == RawKind::kFloat || std::trunc(x) == x);
  return held ? RawSpan{kind, x, x, false} : RawSpan{kind, 1.0, 0.0, false};
}

std::pair<double, double> RangeInterval(RawKind kind, double lower, double upper) {
  if (kind == RawKind::kFloat) return {lower, upper};
  return {std::ceil(lower), std::floor(upper) + 1.0};
}

std::pair<double, double> KeyInterval(RawKind kind, double key) {
  if (kind == RawKind::kFloat) return {key, std::nextafter(key, std::numeric_limits<double>::infinity())};
  // A key between two integers holds none of them.
  if (std::trunc(key) != key) return {key, key};
  return {key, key + 1.0};
}

bool Covers(const RawSpan& span, std::vector<std::pair<double, double>> intervals) {
  if (span.nan) return false;
  if (span.Empty()) return true;
  const bool integers = span.kind == RawKind::kInteger;
  const double highest = integers ? std::floor(span.highest) : span.highest;
  // The smallest value of the span not yet known to be covered, walking the
  // intervals from the lowest start.
  double next = integers ? std::ceil(span.lowest) : span.lowest;
  // A range with a NaN bound holds no value (and would not sort).
  intervals.erase(std::remove_if(intervals.begin(), intervals.end(),
                                 [](const std::pair<double, double>& i) {
                                   return std::isnan(i.first) || std::isnan(i.second);
                                 }),
                  intervals.end());
  std::sort(intervals.begin(), intervals.end());
  for (const auto& [start, end] : intervals) {
    if (next > highest || start > next) break;
    if (end > next) next = end;
  }
  return next > highest;
}

void AddMissingStates(StateMap& states, StateMap&& more) {
  for (auto& entry : more) states.emplace(entry.first, std::move(entry.second));
}

StateMap CConversionType::GetStates() { return StateMap(); }

bool CConversionType::GetPhyVal(double& /*value*/) { return true; }

bool CConversionType::GetPhyValOf(double& value, RawKind /*kind*/) { return GetPhyVal(value); }

bool CConversionType::GetLinearFormula(double& /*factor*/, double& /*offset*/) const {
  return false;
}

const CCCBlockOp* CConversionType::FormulaReached(const RawSpan& /*span*/) const { return nullptr; }

void CTextFormula::SetExpression(const std::string& formula) { m_expression = formula; }

void CTextFormula::SetVariable(const std::string& /*name*/) {}

bool CTextFormula::GetPhyVal(double& /*value*/) { return false; }
