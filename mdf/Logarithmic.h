#pragma once
#include "mdf/ConversionType.h"

// ASAM logarithmic function (an exponential of the raw value): the two cases
// of CExponential with exp in place of ln. Always answers true.
class CLogarithmic : public CConversionType {
 public:
  CLogarithmic() = default;
  CLogarithmic(double p1, double p2, double p3, double p4, double p5, double p6, double p7);
  void SetParameter(double p1, double p2, double p3, double p4, double p5, double p6, double p7);

  bool GetPhyVal(double& value) override;

 private:
  double m_P[7] = {};  // P1 .. P7
};
