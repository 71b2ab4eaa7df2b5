/*
 * Evaluates the ASAM exponential conversion, the natural logarithm of an expression in the raw
 * value, through the two cases it shares with the logarithmic conversion.
 */
#include "mdf/Exponential.h"

#include <algorithm>
#include <cmath>

void ApplyExpLogCases(const double (&p)[7], double (*outer)(double), double& value) {
  const double p1 = p[0], p2 = p[1], p3 = p[2], p4 = p[3], p5 = p[4], p6 = p[5], p7 = p[6];
  // P4 is tested first, so when P1 and P4 are both zero the first formula applies.
  if (p4 == 0.0) {
    value = outer(((value - p7) * p6 - p3) / p1) / p2;
  } else if (p1 == 0.0) {
    value = outer((p3 / (value - p7) - p6) / p4) / p5;
  }
}

CExponential::CExponential(double p1, double p2, double p3, double p4, double p5, double p6,
                           double p7) {
  SetParameter(p1, p2, p3, p4, p5, p6, p7);
}

void CExponential::SetParameter(double p1, double p2, double p3, double p4, double p5,
                                double p6, double p7) {
  const double p[] = {p1, p2, p3, p4, p5, p6, p7};
  std::copy(p, p + 7, m_P);
}

bool CExponential::GetPhyVal(double& value) {
  ApplyExpLogCases(m_P, [](double x) { return std::log(x); }, value);
  return true;
}
