/*
 * Evaluates the ASAM logarithmic conversion by running the two-case formula shared with the
 * exponential conversion, with exp as the function applied last.
 */
#include "mdf/Logarithmic.h"

#include <algorithm>
#include <cmath>

#include "mdf/Exponential.h"

CLogarithmic::CLogarithmic(double p1, double p2, double p3, double p4, double p5, double p6,
                           double p7) {
  SetParameter(p1, p2, p3, p4, p5, p6, p7);
}

void CLogarithmic::SetParameter(double p1, double p2, double p3, double p4, double p5,
                                double p6, double p7) {
  const double p[] = {p1, p2, p3, p4, p5, p6, p7};
  std::copy(p, p + 7, m_P);
}

bool CLogarithmic::GetPhyVal(double& value) {
  ApplyExpLogCases(m_P, [](double x) { return std::exp(x); }, value);
  return true;
}
