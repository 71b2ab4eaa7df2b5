#include "mdf/ConversionType.h"

#include <utility>

void AddMissingStates(StateMap& states, StateMap&& more) {
  for (auto& entry : more) states.emplace(entry.first, std::move(entry.second));
}

StateMap CConversionType::GetStates() { return StateMap(); }

bool CConversionType::GetPhyVal(double& /*value*/) { return true; }

bool CConversionType::GetPhyValOf(double& value, RawKind /*kind*/) { return GetPhyVal(value); }

bool CConversionType::GetLinearFormula(double& /*factor*/, double& /*offset*/) const {
  return false;
}

void CTextFormula::SetExpression(const std::string& /*formula*/) {}

void CTextFormula::SetVariable(const std::string& /*name*/) {}

bool CTextFormula::GetPhyVal(double& /*value*/) { return false; }
