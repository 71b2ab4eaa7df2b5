#pragma once
// Conversions turn a channel's raw value (already widened to double) into
// its physical value, in place. One object is built per CC block and owned
// by that block; the channel reader applies it to every extracted value and
// the database builder asks it for state texts and a linear form.

#include <cstdint>
#include <map>
#include <string>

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
};

// A formula given as text. Formulas are not evaluated, so the raw value
// stands; the text is accepted and dropped.
class CTextFormula : public CConversionType {
 public:
  CTextFormula() = default;
  void SetExpression(const std::string& formula);
  void SetVariable(const std::string& name);
  bool GetPhyVal(double& value) override;
};
