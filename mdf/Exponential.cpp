#include "mdf/Exponential.h"

#include <cmath>

CExponential::CExponential(double p1, double p2, double p3, double p4, double p5, double p6,
                           double p7) {
  SetParameter(p1, p2, p3, p4, p5, p6, p7);
}

void CExponential::SetParameter(double p1, double p2, double p3, double p4, double p5,
                                double p6, double p7) {
  m_P1 = p1;
  m_P2 = p2;
  m_P3 = p3;
  m_P4 = p4;
  m_P5 = p5;
  m_P6 = p6;
  m_P7 = p7;
}

bool CExponential::GetPhyVal(double& value) {
  if (m_P4 == 0.0) {
    value = std::log(((value - m_P7) * m_P6 - m_P3) / m_P1) / m_P2;
  } else if (m_P1 == 0.0) {
    value = std::log((m_P3 / (value - m_P7) - m_P6) / m_P4) / m_P5;
  }
  return true;
}
