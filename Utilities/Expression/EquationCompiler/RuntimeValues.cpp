// Accessors of runtime inputs.
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <stdexcept>

namespace VexaImplementation {

// Unwraps one alternative of the RuntimeInput variant and throws when another is held; the
// returned reference points into the argument and is valid only while that input lives and keeps
// its alternative.
const Tensor &runtimeInputTensor(const RuntimeInput &input) {
    if (const Tensor *tensor = std::get_if<Tensor>(&input))
        return *tensor;
    throw std::runtime_error("Expected tensor runtime input.");
}

const TensorScalarBinding &runtimeInputTensorScalarBinding(const RuntimeInput &input) {
    if (const TensorScalarBinding *binding = std::get_if<TensorScalarBinding>(&input))
        return *binding;
    throw std::runtime_error("Expected tensor scalar runtime input.");
}

}  // namespace VexaImplementation
