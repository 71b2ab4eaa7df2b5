#pragma once
// Conversions turn a channel's raw value (already widened to double) into
// its physical value, in place. One object is built per CC block and owned
// by that block; the channel reader applies it to every extracted value and
// the database builder asks it for state texts and a linear form.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class CCCBlockOp;

// State code -> state text, ordered by code.
using StateMap = std::map<double, std::string>;

// What a raw value was read as. ASAM MDF 4 lets a floating-point raw value
// fall into a value range only below its upper bound, so that ranges sharing
// a boundary do not both claim it; an integer raw value may equal the upper
// bound.
enum class RawKind : uint8_t { kInteger, kFloat };

// lower <= x <= upper for an integer raw value, lower <= x < upper for a
// floating-point one; never for a NaN.
inline bool InRange(double lower, double upper, double x, RawKind kind) {
  return lower <= x && (kind == RawKind::kFloat ? x < upper : x <= upper);
}

// The raw values that may reach a conversion: the integers (kInteger) or the
// doubles (kFloat) from lowest to highest, both included, and NaN when nan
// is set. A channel's span follows from its data type; a table hands each
// nested conversion the part of its span that can reach it.
struct RawSpan {
  RawKind kind = RawKind::kFloat;
  double lowest = 0.0;
  double highest = 0.0;
  bool nan = false;

  // Holds no value at all.
  bool Empty() const;
  // The values of the span that a range [lower, upper] holds (see InRange),
  // or a little more: a floating-point span keeps the upper bound.
  RawSpan Within(double lower, double upper) const;
  // The one value x, when the span holds it; else an empty span.
  RawSpan Only(double x) const;
};

// The half-open interval [start, end) of the span's kind of value that a
// range [lower, upper] holds (see InRange), and that a key holds.
std::pair<double, double> RangeInterval(RawKind kind, double lower, double upper);
std::pair<double, double> KeyInterval(RawKind kind, double key);
// Whether every value of span lies in one of the intervals (made by the
// two functions above for span's kind).
bool Covers(const RawSpan& span, std::vector<std::pair<double, double>> intervals);

// Adds the entries of more whose codes states does not list yet; codes
// already listed keep their text.
void AddMissingStates(StateMap& states, StateMap&& more);

class CConversionType {
 public:
  CConversionType() = default;
  virtual ~CConversionType() = default;
  CConversionType(const CConversionType&) = delete;
  CConversionType& operator=(const CConversionType&) = delete;

  // Texts the converted value stands for, by state code. Not const: a range
  // table settles its default state code here.
  virtual StateMap GetStates();
  // Converts value in place. A false result always leaves value untouched.
  // Keeps no state between calls: one conversion serves every channel of the
  // file whose conversion link names its block.
  virtual bool GetPhyVal(double& value);
  // GetPhyVal for a raw value of the given kind. Only the range tables (and
  // the tables that may nest them) tell the kinds apart; GetPhyVal(value)
  // converts as an integer raw value.
  virtual bool GetPhyValOf(double& value, RawKind kind);
  // True only for a linear conversion; then physical = factor * raw + offset.
  virtual bool GetLinearFormula(double& factor, double& offset) const;
  // The block of a text formula that some value of span reaches through
  // this conversion's nested blocks, or null. Formulas are not evaluated, so
  // such values come out raw. It may name a formula that no value reaches
  // in fact, never miss one that some value does.
  virtual const CCCBlockOp* FormulaReached(const RawSpan& span) const;
};

// A formula given as text. Formulas are not evaluated, so the raw value
// stands; the text is kept only so that a diagnostic can quote it.
class CTextFormula : public CConversionType {
 public:
  CTextFormula() = default;
  void SetExpression(const std::string& formula);
  void SetVariable(const std::string& name);
  const std::string& GetExpression() const { return m_expression; }
  bool GetPhyVal(double& value) override;

 private:
  std::string m_expression;
};
