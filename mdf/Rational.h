#pragma once
#include "mdf/ConversionType.h"

// ASAM rational conversion:
//   physical = (P1*x^2 + P2*x + P3) / (P4*x^2 + P5*x + P6)
// A zero denominator leaves the raw value and answers false.
class CRational : public CConversionType {
 public:
  CRational() = default;
  CRational(double p1, double p2, double p3, double p4, double p5, double p6);
  void SetParameter(double p1, double p2, double p3, double p4, double p5, double p6);

  bool GetPhyVal(double& value) override;

 private:
  double m_P[6] = {};  // P1 .. P6
};
