#pragma once
#include "mdf/ConversionType.h"

// ASAM exponential function (a logarithm of the raw value):
//   P4 == 0: physical = ln(((raw - P7)*P6 - P3) / P1) / P2
//   P1 == 0: physical = ln((P3 / (raw - P7) - P6) / P4) / P5
// otherwise the raw value stands. Always answers true; a zero divisor or a
// non-positive logarithm argument gives the infinity or NaN of the arithmetic.
class CExponential : public CConversionType {
 public:
  CExponential() = default;
  CExponential(double p1, double p2, double p3, double p4, double p5, double p6, double p7);
  void SetParameter(double p1, double p2, double p3, double p4, double p5, double p6, double p7);

  bool GetPhyVal(double& value) override;

 private:
  double m_P[7] = {};  // P1 .. P7
};

// The two cases shared by the exponential and the logarithmic function, with
// outer the function applied last (ln or exp). p holds P1 .. P7.
void ApplyExpLogCases(const double (&p)[7], double (*outer)(double), double& value);
