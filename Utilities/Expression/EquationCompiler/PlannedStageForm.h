// The planner's form of a compiled stage, for recompiling it with another kernel (a 64-bit count,
// concrete broadcast groups, the padded-ragged form).
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

namespace VexaImplementation {

/// The stage's kind, expression, input values, outputs, node multiplicities and parameter fan
/// overrides, as the planner handed them to the compiler.
PhysicalExecutionStage plannedFormOf(const CompiledExecutionStage &stage);

}  // namespace VexaImplementation
