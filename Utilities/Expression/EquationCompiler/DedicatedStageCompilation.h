// The compilation of stages of the dedicated kinds (2 to 22): the one place where each kind's
// compiler is reached from the equation compiler.
#pragma once

#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"
#include "Utilities/Expression/EquationCompiler/EquationSignature.h"
#include "Utilities/Expression/EquationCompiler/PhysicalExecutionStage.h"

namespace VexaImplementation {

/// Compiles one planned stage of a dedicated kind for `signature`; `outputs` is the whole graph being
/// compiled. A kind without a compiler here (the fused and CUDA-kernel kinds, unknown kinds) is
/// refused with std::runtime_error "No compiler for <Kind> stages is available yet.".
CompiledExecutionStage compileDedicatedStage(const PhysicalExecutionStage &stage, const PhysicalOutputs &outputs,
                                             const EquationSignature &signature);

}  // namespace VexaImplementation
