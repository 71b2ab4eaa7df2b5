#pragma once
#include "mdf/ConversionType.h"

// Identity. Deliberately not "linear": a channel with this conversion is
// stored unscaled, while CLinear(0, 1) still reports a linear formula.
class COne2One : public CConversionType {
 public:
  COne2One() = default;
};
