#include "mdf/Rational.h"

CRational::CRational(double p1, double p2, double p3, double p4, double p5, double p6) {
  SetParameter(p1, p2, p3, p4, p5, p6);
}

void CRational::SetParameter(double p1, double p2, double p3, double p4, double p5,
                             double p6) {
  m_P1 = p1;
  m_P2 = p2;
  m_P3 = p3;
  m_P4 = p4;
  m_P5 = p5;
  m_P6 = p6;
}

bool CRational::GetPhyVal(double& value) {
  const double x = value;
  const double denominator = (m_P5 * x + (m_P4 * x) * x) + m_P6;
  if (denominator == 0.0) return false;
  value = (m_P2 * x + (m_P1 * x) * x + m_P3) / denominator;
  return true;
}
