// The element type of each output of a compiled stage.
#pragma once

#include "Utilities/Expression/EquationCompiler/CompiledExecutionStage.h"

#include <cstddef>

namespace VexaImplementation {

/// The element type of output `index`: from the compiled record of the dedicated kinds that carry
/// it (output 1 of a matmul that emits bias gradients is the gradient's type), else
/// CompiledExecutionStage::outputDType.
DataType stageOutputDType(const CompiledExecutionStage &stage, size_t index);

}  // namespace VexaImplementation
