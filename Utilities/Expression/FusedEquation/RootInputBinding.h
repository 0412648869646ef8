// Turning the named inputs of a fused equation's caller into values per root input slot, and the
// name and slot translations used when conditional branches and backward equations are specialised.
#pragma once

#include "Utilities/Expression/Core/NamedInput.h"
#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/FusedEquation/BackwardEquationConfig.h"
#include "Utilities/Expression/FusedEquation/RuntimeShapeKeys.h"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace VexaImplementation {

using RuntimeValuesByName = std::unordered_map<std::string, RuntimeInput>;

/// Whether `name` begins with one of the prefixes of values a backward pass takes from its
/// matching forward execution.
bool isSavedForwardBackwardInputName(const std::string &name);
/// Throws the error of a backward input retained from the forward execution that was not given.
[[noreturn]] void throwMissingBackwardSavedForwardInput(const std::string &name);
/// Throws the error of a backward equation that cannot run without its forward execution.
[[noreturn]] void throwStandaloneBackwardRequiresForwardExecution();

/// "<name>_grad" for each differentiated name; empty without a configuration.
std::unordered_set<std::string> backwardGradOutputNames(const std::optional<BackwardEquationConfig> &config);
/// The root inputs a caller supplies: all slots, less the gradient buffers of an accumulating equation.
size_t externalRootInputCount(const std::vector<NamedInput> &rootInputs,
                              const std::optional<BackwardEquationConfig> &config);
/// The tensor root inputs that are not gradient buffers of an accumulating equation, in slot order.
std::vector<const NamedInput *> externalRootTensorInputs(const std::vector<NamedInput> &rootInputs,
                                                         const std::optional<BackwardEquationConfig> &config);

/// Root values re-keyed by the names of `rootInputs`.
RuntimeValuesByName runtimeInputValuesByName(const std::vector<NamedInput> &rootInputs, const RootValues &rootValues);
/// Values by name re-keyed by the input slots of `outputs` (one branch of a conditional).
RootValues runtimeInputValuesForOutputs(const PhysicalOutputs &outputs, const RuntimeValuesByName &valuesByName);

/// The entries of `tensors` that are tensor inputs of `outputs` (others are dropped).
std::unordered_map<std::string, Tensor> filterTensorInputsForOutputs(
    const PhysicalOutputs &outputs, const std::unordered_map<std::string, Tensor> &tensors);
/// The entries of `tensorScalars` that are tensor runtime scalar inputs of `outputs`.
std::unordered_map<std::string, TensorScalarBinding> filterTensorScalarInputsForOutputs(
    const PhysicalOutputs &outputs, const std::unordered_map<std::string, TensorScalarBinding> &tensorScalars);

/// The element type the gradient buffer of forward input `name` should have, when its input node
/// asks for one (backward_output_dtype, else output_dtype).
std::optional<DataType> preferredBackwardGradBufferDType(const BackwardEquationConfig &config, const std::string &name);
std::optional<DataType> preferredBackwardGradBufferDTypeInTree(const PhysicalOutputs &outputs, const std::string &name);

}  // namespace VexaImplementation
