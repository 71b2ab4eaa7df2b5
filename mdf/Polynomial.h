#pragma once
#include "mdf/ConversionType.h"

// ASAM polynomial function:
//   physical = (P2 - u*P4) / (u*P3 - P1), u = raw - P5 - P6
// A zero denominator leaves the raw value and answers false.
class CPolynomial : public CConversionType {
 public:
  CPolynomial() = default;
  CPolynomial(double p1, double p2, double p3, double p4, double p5, double p6);
  void SetParameter(double p1, double p2, double p3, double p4, double p5, double p6);

  bool GetPhyVal(double& value) override;

 private:
  double m_P[6] = {};  // P1 .. P6
};
