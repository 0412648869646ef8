// What the custom layer's backward plans are fed: the inputs an expression reads and the forward
// values its forward plan retained.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/Autodiff/BackwardOptions.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <string>
#include <unordered_map>

namespace VexaImplementation {

class StampedExecutionPlan;

/// The tensors of `available` that `outputs` reads as tensor inputs; std::runtime_error naming the
/// first one it reads and `available` lacks.
std::unordered_map<std::string, Tensor> filterTensorInputsForPhysicalOutputs(
    const std::unordered_map<std::string, Tensor> &available, const PhysicalOutputs &outputs);
/// The same for the tensor runtime scalars.
std::unordered_map<std::string, TensorScalarBinding> filterTensorScalarInputsForPhysicalOutputs(
    const std::unordered_map<std::string, TensorScalarBinding> &available, const PhysicalOutputs &outputs);
/// Binds each forward value the build reads to the tensor the forward plan retained for it.
void bindRetainedForwardValues(const BackwardBuildResult &build, const StampedExecutionPlan &forwardPlan,
                               std::unordered_map<std::string, Tensor> &inputs);

}  // namespace VexaImplementation
