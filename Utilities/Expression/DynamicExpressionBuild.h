// What a dynamic expression's builder returns: the compiled equation and the tensors it is bound to.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

class FusedEquation;
class Stream;
class StampedExecutionPlan;
struct PhysicalOutputs;

struct DynamicExpressionBuild {
    std::shared_ptr<FusedEquation> equation;
    std::unordered_map<std::string, Tensor> inputs;
    /// The caller's output tensors by name; outputs not named here are allocated by the plan.
    std::unordered_map<std::string, Tensor> preallocatedOutputs;
    /// Runtime scalars read from device memory, by input name.
    std::unordered_map<std::string, TensorScalarBinding> tensorScalarInputs;
    /// Output dimensions that override what the equation would infer, by output name.
    std::unordered_map<std::string, std::vector<uint64_t>> requestedOutputShapes;

    /// Stamps the equation on its inputs, tensor scalars, preallocated outputs and requested shapes
    /// for `stream`. Host runtime scalars are supplied when the plan runs. Throws std::runtime_error
    /// without an equation.
    StampedExecutionPlan stamp(const Stream &stream) const;

    /// The build of a builder that writes its outputs in the expression language: `outputs` compiled
    /// for the stream's GPU (plain options), with copies of the given input and caller-requested
    /// output maps. Compilation failures propagate.
    static DynamicExpressionBuild compiled(const PhysicalOutputs &outputs,
                                           const std::unordered_map<std::string, Tensor> &inputs,
                                           const std::unordered_map<std::string, Tensor> &requestedOutputs,
                                           const Stream &stream);
};

}  // namespace VexaImplementation
