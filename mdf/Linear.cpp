/*
 * Evaluates factor * raw + offset in place; GetLinearFormula hands back the same two parameters
 * and always answers true.
 */
#include "mdf/Linear.h"

CLinear::CLinear(double offset, double factor) { SetParameter(offset, factor); }

void CLinear::SetParameter(double offset, double factor) {
  m_P1 = offset;
  m_P2 = factor;
}

bool CLinear::GetPhyVal(double& value) {
  value = m_P2 * value + m_P1;
  return true;
}

bool CLinear::GetLinearFormula(double& factor, double& offset) const {
  factor = m_P2;
  offset = m_P1;
  return true;
}
