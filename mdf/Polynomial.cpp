/*
 * Stores six parameters and evaluates the ASAM polynomial conversion in place on a raw value.
 */
#include "mdf/Polynomial.h"

#include <algorithm>

CPolynomial::CPolynomial(double p1, double p2, double p3, double p4, double p5, double p6) {
  SetParameter(p1, p2, p3, p4, p5, p6);
}

void CPolynomial::SetParameter(double p1, double p2, double p3, double p4, double p5,
                               double p6) {
  const double p[] = {p1, p2, p3, p4, p5, p6};
  std::copy(p, p + 6, m_P);
}

bool CPolynomial::GetPhyVal(double& value) {
  const double p1 = m_P[0], p2 = m_P[1], p3 = m_P[2], p4 = m_P[3], p5 = m_P[4], p6 = m_P[5];
  // Example: with P=(1,2,0,0,3,1), raw 10 gives u 6, denominator -1 and physical -2.
  const double u = (value - p5) - p6;
  const double denominator = u * p3 - p1;
  // With a zero denominator, value keeps the raw number.
  if (denominator == 0.0) return false;
  value = (p2 - u * p4) / denominator;
  return true;
}
