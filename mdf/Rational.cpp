/*
 * Stores six parameters and evaluates the ASAM rational conversion in place on a raw value.
 */
#include "mdf/Rational.h"

#include <algorithm>

CRational::CRational(double p1, double p2, double p3, double p4, double p5, double p6) {
  SetParameter(p1, p2, p3, p4, p5, p6);
}

void CRational::SetParameter(double p1, double p2, double p3, double p4, double p5,
                             double p6) {
  const double p[] = {p1, p2, p3, p4, p5, p6};
  std::copy(p, p + 6, m_P);
}

bool CRational::GetPhyVal(double& value) {
  const double p1 = m_P[0], p2 = m_P[1], p3 = m_P[2], p4 = m_P[3], p5 = m_P[4], p6 = m_P[5];
  const double x = value;
  // Example: with P=(0,2,1,0,0,1), x 3 gives denominator 1 and physical 7, the linear 2x+1.
  const double denominator = (p5 * x + (p4 * x) * x) + p6;
  // With a zero denominator, value keeps the raw number.
  if (denominator == 0.0) return false;
  value = (p2 * x + (p1 * x) * x + p3) / denominator;
  return true;
}
