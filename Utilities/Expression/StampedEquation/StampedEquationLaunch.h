// The launch of one stamped fused kernel with its bound arguments.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/EquationCompiler/CompiledEquation.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <memory>
#include <vector>

namespace VexaImplementation {

/// Launches `compiledEquation` on `stream` with one argument per slot and the output tensors, through
/// the equation runner. Asynchronous.
void launchStampedEquationKernel(const std::shared_ptr<CompiledEquation> &compiledEquation,
                                 const std::vector<RuntimeInput> &arguments, const std::vector<Tensor> &outputs,
                                 Stream &stream);

}  // namespace VexaImplementation
