// The value conversions on their own: formulas, guards, table lookups,
// state lists and the linear form.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "mdf/ConversionType.h"
#include "mdf/Exponential.h"
#include "mdf/Linear.h"
#include "mdf/Logarithmic.h"
#include "mdf/One2One.h"
#include "mdf/Polynomial.h"
#include "mdf/Rational.h"
#include "mdf/Text2Value.h"
#include "mdf/Value2Tabular.h"
#include "mdf/Value2Value.h"
#include "mdf/ValueRange2Tabular.h"
#include "mdf/ValueRange2ValTab.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

using Factory = std::function<std::unique_ptr<CConversionType>()>;

template <typename T, typename... Args>
Factory Make(Args... args) {
  return [=] { return std::unique_ptr<CConversionType>(new T(args...)); };
}

std::unique_ptr<CConversionType> TextFormula() {
  auto f = std::make_unique<CTextFormula>();
  f->SetVariable("X");
  f->SetExpression("X*2");
  return f;
}

std::unique_ptr<CConversionType> TextToValue() {
  auto t = std::make_unique<CText2Value>();
  t->AddKeyValue("on", 1.0);
  t->AddKey("off");
  t->AddValue(0.0);
  t->SetDefault(-1.0);
  return t;
}

// GetPhyVal on a copy of raw: its answer and the value it leaves.
std::pair<bool, double> Convert(CConversionType& conversion, double raw) {
  const bool ok = conversion.GetPhyVal(raw);
  return {ok, raw};
}

struct FormulaCase {
  const char* name;
  Factory make;
  double raw;
  bool ok;
  double expected;  // NaN: the result must be NaN
};

void ExpectValue(double expected, double actual, const char* name) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << name << ": got " << actual;
  } else {
    EXPECT_DOUBLE_EQ(expected, actual) << name;
  }
}

TEST(ConversionFormulas, ParametricFormulasGiveTheirValuesAndGuardZeroDenominators) {
  const std::vector<FormulaCase> cases = {
      {"linear offset 5 factor 2", Make<CLinear>(5.0, 2.0), 3.0, true, 11.0},
      {"linear default parameters", Make<CLinear>(), 3.0, true, 0.0},
      // u = x - P5 - P6 = 9, d = u*P3 - P1 = 26, (P2 - u*P4) / d
      {"polynomial", Make<CPolynomial>(1.0, 2.0, 3.0, 4.0, 5.0, 6.0), 20.0, true, -34.0 / 26.0},
      {"polynomial zero denominator", Make<CPolynomial>(3.0, 2.0, 1.0, 0.0, 0.0, 0.0), 3.0, false, 3.0},
      {"polynomial next to the pole", Make<CPolynomial>(3.0, 2.0, 1.0, 0.0, 0.0, 0.0), 5.0, true, 1.0},
      // (2x + x^2 + 3) / (5x + 4x^2 + 6) at x = 2
      {"rational", Make<CRational>(1.0, 2.0, 3.0, 4.0, 5.0, 6.0), 2.0, true, 11.0 / 32.0},
      {"rational zero denominator", Make<CRational>(1.0, 1.0, 1.0, 0.0, 1.0, -2.0), 2.0, false, 2.0},
      {"rational as identity", Make<CRational>(0.0, 1.0, 0.0, 0.0, 0.0, 1.0), 7.0, true, 7.0},
      // P4 = 0: ln(((x - P7)*P6 - P3) / P1) / P2 = ln(2.5) / 0.5
      {"exponential, P4 zero", Make<CExponential>(2.0, 0.5, 1.0, 0.0, 9.0, 3.0, 1.0), 3.0, true,
       2.0 * std::log(2.5)},
      // P1 = 0: ln((P3 / (x - P7) - P6) / P4) / P5 = ln(2)
      {"exponential, P1 zero", Make<CExponential>(0.0, 9.0, 10.0, 2.0, 1.0, 1.0, 0.0), 2.0, true,
       std::log(2.0)},
      {"exponential, neither zero", Make<CExponential>(1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0), 4.0, true, 4.0},
      {"exponential, unguarded 0/0", Make<CExponential>(), 4.0, true, kNaN},
      {"logarithmic, P4 zero", Make<CLogarithmic>(1.0, 2.0, 0.0, 0.0, 0.0, 1.0, 0.0), 0.0, true, 0.5},
      {"logarithmic, P1 zero", Make<CLogarithmic>(0.0, 0.0, 4.0, 1.0, 2.0, 2.0, 1.0), 3.0, true, 0.5},
      {"logarithmic, neither zero", Make<CLogarithmic>(1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0), 4.0, true, 4.0},
      {"one to one", Make<COne2One>(), -12.5, true, -12.5},
      {"text formula is not evaluated", TextFormula, 21.0, false, 21.0},
      {"text to value converts nothing", TextToValue, 6.0, true, 6.0},
  };
  for (const auto& c : cases) {
    auto conversion = c.make();
    double value = c.raw;
    EXPECT_EQ(c.ok, conversion->GetPhyVal(value)) << c.name;
    ExpectValue(c.expected, value, c.name);
    EXPECT_TRUE(conversion->GetStates().empty()) << c.name;
  }
}

TEST(ConversionFormulas, OnlyLinearReportsALinearForm) {
  struct Case {
    const char* name;
    Factory make;
    bool linear;
    double factor, offset;
  };
  const std::vector<Case> cases = {
      {"linear", Make<CLinear>(5.0, 2.0), true, 2.0, 5.0},
      {"linear identity", Make<CLinear>(0.0, 1.0), true, 1.0, 0.0},
      {"one to one", Make<COne2One>(), false, 0, 0},
      {"polynomial", Make<CPolynomial>(0.0, 0.0, 1.0, 0.0, 0.0, 0.0), false, 0, 0},
      {"rational identity", Make<CRational>(0.0, 1.0, 0.0, 0.0, 0.0, 1.0), false, 0, 0},
      {"value table", Make<CValue2Value>(CValue2Value::Interpolate), false, 0, 0},
      {"text formula", TextFormula, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto conversion = c.make();
    double factor = -99.0, offset = -77.0;
    EXPECT_EQ(c.linear, conversion->GetLinearFormula(factor, offset)) << c.name;
    EXPECT_EQ(c.linear ? c.factor : -99.0, factor) << c.name;
    EXPECT_EQ(c.linear ? c.offset : -77.0, offset) << c.name;
  }
}

TEST(ValueToValue, LooksUpEachModeBetweenAndOutsideTheKeys) {
  struct Case {
    double raw;
    double interpolate, nearest, nextLower;
  };
  // keys 0 -> 0 and 10 -> 100
  const std::vector<Case> cases = {
      {2.5, 25.0, 0.0, 0.0},       {5.0, 50.0, 0.0, 0.0},  // a tie goes to the lower key
      {7.0, 70.0, 100.0, 0.0},     {0.0, 0.0, 0.0, 0.0},     {-1.0, 0.0, 0.0, 0.0},
      {10.0, 100.0, 100.0, 100.0}, {12.0, 100.0, 100.0, 100.0},
      {kNaN, 100.0, 100.0, 100.0},  // NaN is below no key: the largest key's value
  };
  const CValue2Value::Interpolation modes[] = {CValue2Value::Interpolate, CValue2Value::Nearest,
                                               CValue2Value::NextLower};
  for (const auto& c : cases) {
    const double expected[] = {c.interpolate, c.nearest, c.nextLower};
    for (int m = 0; m < 3; ++m) {
      CValue2Value table(modes[m]);
      table.AddKeyValue(10.0, 100.0);
      table.AddKeyValue(0.0, 0.0);
      EXPECT_EQ(std::make_pair(true, expected[m]), Convert(table, c.raw))
          << "raw " << c.raw << " mode " << m;
    }
  }
}

TEST(ValueToValue, EmptyTableUnknownModeRepeatedAndNaNKeys) {
  CValue2Value empty(CValue2Value::Interpolate);
  EXPECT_EQ(std::make_pair(false, 4.0), Convert(empty, 4.0));

  // An unknown mode still answers outside the keys, but not between them.
  CValue2Value odd(static_cast<CValue2Value::Interpolation>(7));
  odd.AddKeyValue(0.0, 1.0);
  odd.AddKeyValue(10.0, 2.0);
  EXPECT_EQ(std::make_pair(false, 5.0), Convert(odd, 5.0));
  EXPECT_EQ(std::make_pair(true, 2.0), Convert(odd, 20.0));

  // A repeated key takes the later value; a NaN key is dropped instead of
  // disturbing the order of the others.
  CValue2Value table(CValue2Value::Interpolate);
  table.AddKeyValue(0.0, 0.0);
  table.AddKeyValue(kNaN, 555.0);
  table.AddKeyValue(10.0, 50.0);
  table.AddKeyValue(10.0, 100.0);
  EXPECT_EQ(std::make_pair(true, 50.0), Convert(table, 5.0));
  EXPECT_EQ(std::make_pair(true, 0.0), Convert(table, -3.0));
}

TEST(ValueRangeToValue, FirstHoldingRangeWinsElseDefault) {
  CValueRange2ValTab table;
  table.AddValueTable(0.0, 10.0, 1.0);
  table.AddValueTable(5.0, 20.0, 2.0);
  // Before a default is set, a value in no range stands.
  EXPECT_EQ(std::make_pair(true, 25.0), Convert(table, 25.0));

  table.SetDefaultVal(9.0);
  const std::vector<std::pair<double, double>> cases = {
      {7.0, 1.0}, {10.0, 1.0}, {0.0, 1.0}, {15.0, 2.0}, {20.0, 2.0}, {25.0, 9.0}, {-0.5, 9.0}, {kNaN, 9.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::make_pair(true, c.second), Convert(table, c.first)) << c.first;
  }
}

// Ranges that share a boundary: an integer raw value on it falls into the
// first range (both ends included), a floating-point one into the second
// (upper bound excluded), and a float on the last upper bound into none.
TEST(ValueRanges, UpperBoundHoldsIntegerRawValuesOnly) {
  CValueRange2ValTab values;
  values.AddValueTable(0.0, 10.0, 1.0);
  values.AddValueTable(10.0, 20.0, 2.0);
  values.SetDefaultVal(-1.0);
  CValueRange2Tabular texts;
  texts.AddConversion(0.0, 10.0, "low");
  texts.AddConversion(10.0, 20.0, "high");
  texts.SetDefault("other");
  ASSERT_EQ((StateMap{{0.0, "low"}, {1.0, "high"}, {2.0, "other"}}), texts.GetStates());

  struct Case {
    double raw;
    RawKind kind;
    double value;  // from the range-to-value table
    double code;   // from the range-to-text table
  };
  const Case cases[] = {
      {0.0, RawKind::kInteger, 1.0, 0.0},   {0.0, RawKind::kFloat, 1.0, 0.0},
      {10.0, RawKind::kInteger, 1.0, 0.0},  {10.0, RawKind::kFloat, 2.0, 1.0},
      {9.999, RawKind::kFloat, 1.0, 0.0},   {20.0, RawKind::kInteger, 2.0, 1.0},
      {20.0, RawKind::kFloat, -1.0, 2.0},   {kNaN, RawKind::kFloat, -1.0, 2.0},
  };
  for (const Case& c : cases) {
    const char* kind = c.kind == RawKind::kFloat ? "float" : "integer";
    double v = c.raw;
    EXPECT_TRUE(values.GetPhyValOf(v, c.kind));
    EXPECT_EQ(c.value, v) << c.raw << " " << kind;
    double t = c.raw;
    EXPECT_TRUE(texts.GetPhyValOf(t, c.kind));
    EXPECT_EQ(c.code, t) << c.raw << " " << kind;
  }
  // Without a kind a raw value converts as an integer.
  EXPECT_EQ(std::make_pair(true, 1.0), Convert(values, 10.0));
  EXPECT_EQ(std::make_pair(true, 0.0), Convert(texts, 10.0));
}

TEST(ValueToText, TextKeysAreTheirOwnCodesAndTheDefaultFollowsTheLargestKey) {
  CValue2Tabular table;
  table.AddConversion(1.0, "one", false);
  table.AddConversion(0.0, "zero", false);
  table.AddConversion(2.0, "two", false);
  table.AddConversion(123.0, "other", true);  // the key of a default is ignored

  const std::vector<std::pair<double, double>> cases = {
      {1.0, 1.0}, {0.0, 0.0}, {2.0, 2.0}, {7.0, 3.0}, {-1.0, 3.0}, {123.0, 3.0}, {kNaN, 3.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::make_pair(true, c.second), Convert(table, c.first)) << c.first;
  }
  const StateMap expected = {{0.0, "zero"}, {1.0, "one"}, {2.0, "two"}, {3.0, "other"}};
  EXPECT_EQ(expected, table.GetStates());
}

TEST(ValueToText, DefaultCodeAndDefaultReplacement) {
  struct Case {
    const char* name;
    std::vector<double> keys;
    double code;
  };
  const std::vector<Case> cases = {
      {"only key 0", {0.0}, 1.0},
      {"negative keys only", {-5.0, -2.0}, 0.0},
      {"fractional key", {2.5}, 3.5},
      {"no keys", {}, 0.0},
  };
  for (const auto& c : cases) {
    CValue2Tabular table;
    for (double key : c.keys) table.AddConversion(key, "k", false);
    table.AddConversion(0.0, "first default", true);
    table.AddConversion(0.0, "later default", true);
    EXPECT_EQ(std::make_pair(true, c.code), Convert(table, 1000.0)) << c.name;
    StateMap states = table.GetStates();
    ASSERT_EQ(1u, states.count(c.code)) << c.name;
    EXPECT_EQ("later default", states[c.code]) << c.name;
    EXPECT_EQ(c.keys.size() + 1, states.size()) << c.name;
  }

  // Without a default text a value matching no key stands, and no default
  // state is listed.
  CValue2Tabular plain;
  plain.AddConversion(4.0, "four", false);
  plain.AddConversion(4.0, "FOUR", false);  // replaces
  EXPECT_EQ(std::make_pair(true, 7.0), Convert(plain, 7.0));
  EXPECT_EQ((StateMap{{4.0, "FOUR"}}), plain.GetStates());
}

TEST(ValueRangeToText, RangeIndexIsTheCodeAndGetStatesSettlesTheDefault) {
  CValueRange2Tabular table;
  table.AddConversion(0.0, 9.0, "low");
  table.AddConversion(5.0, 20.0, "high");
  table.SetDefault("out of range");

  EXPECT_EQ(std::make_pair(true, 0.0), Convert(table, 7.0));
  EXPECT_EQ(std::make_pair(true, 1.0), Convert(table, 15.0));
  // The default text's code is settled by GetStates; before that it is 0.
  EXPECT_EQ(std::make_pair(true, 0.0), Convert(table, 30.0));

  const StateMap expected = {{0.0, "low"}, {1.0, "high"}, {2.0, "out of range"}};
  EXPECT_EQ(expected, table.GetStates());
  for (double raw : {30.0, -1.0, kNaN}) {
    EXPECT_EQ(std::make_pair(true, 2.0), Convert(table, raw)) << raw;
  }

  EXPECT_EQ(std::make_pair(5.0, 20.0), table.GetRange(1));
  EXPECT_EQ(std::make_pair(0.0, 0.0), table.GetRange(2));
  EXPECT_EQ(std::make_pair(0.0, 0.0), table.GetRange(-1));
}

// Without a default text a value in no range gets the empty text under a
// code of its own once the states are listed, instead of standing as a raw
// value that would read as the text of the range its number equals.
TEST(ValueRangeToText, WithoutDefaultAValueInNoRangeGetsTheEmptyText) {
  CValueRange2Tabular table;
  table.AddConversion(1.0, 2.0, "a");
  table.AddConversion(3.0, 4.0, "b");
  EXPECT_EQ(std::make_pair(true, 0.0), Convert(table, 0.0));  // before the states are listed
  EXPECT_EQ((StateMap{{0.0, "a"}, {1.0, "b"}, {2.0, ""}}), table.GetStates());
  for (double raw : {0.0, 2.5, 5.0, kNaN}) EXPECT_EQ(std::make_pair(true, 2.0), Convert(table, raw)) << raw;
  EXPECT_EQ(std::make_pair(true, 1.0), Convert(table, 3.0));

  // A table without any state leaves values as they are.
  CValueRange2Tabular empty;
  EXPECT_EQ(StateMap{}, empty.GetStates());
  EXPECT_EQ(std::make_pair(true, 7.0), Convert(empty, 7.0));

  // A null nested block is no entry: it neither takes an index nor crashes
  // a lookup.
  table.AddConversion(0.0, 10.0, static_cast<CCCBlockOp*>(nullptr));
  table.SetDefault(static_cast<CCCBlockOp*>(nullptr));
  EXPECT_EQ(std::make_pair(true, 2.0), Convert(table, 5.0));
  EXPECT_EQ(std::make_pair(0.0, 0.0), table.GetRange(2));
}

}  // namespace
