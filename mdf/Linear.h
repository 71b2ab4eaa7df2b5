/*
 * Declares the linear conversion; built by default, factor and offset are 0, so every raw value
 * maps to 0 until SetParameter.
 */
#pragma once
#include "mdf/ConversionType.h"

// physical = factor * raw + offset
class CLinear : public CConversionType {
 public:
  CLinear() = default;
  CLinear(double offset, double factor);
  void SetParameter(double offset, double factor);

  bool GetPhyVal(double& value) override;
  bool GetLinearFormula(double& factor, double& offset) const override;

 private:
  double m_P1 = 0.0;  // offset
  double m_P2 = 0.0;  // factor
};
