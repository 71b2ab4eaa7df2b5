#include "mdf/Polynomial.h"

CPolynomial::CPolynomial(double p1, double p2, double p3, double p4, double p5, double p6) {
  SetParameter(p1, p2, p3, p4, p5, p6);
}

void CPolynomial::SetParameter(double p1, double p2, double p3, double p4, double p5,
                               double p6) {
  m_P1 = p1;
  m_P2 = p2;
  m_P3 = p3;
  m_P4 = p4;
  m_P5 = p5;
  m_P6 = p6;
}

bool CPolynomial::GetPhyVal(double& value) {
  const double u = (value - m_P5) - m_P6;
  const double denominator = u * m_P3 - m_P1;
  if (denominator == 0.0) return false;
  value = (m_P2 - u * m_P4) / denominator;
  return true;
}
