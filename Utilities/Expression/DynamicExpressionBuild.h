// What a dynamic expression's builder returns: the compiled equation and the tensors it is bound to.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace VexaImplementation {

class FusedEquation;
class Stream;
class StampedExecutionPlan;

struct DynamicExpressionBuild {
    std::shared_ptr<FusedEquation> equation;
    std::unordered_map<std::string, Tensor> inputs;
    /// The caller's output tensors by name; outputs not named here are allocated by the plan.
    std::unordered_map<std::string, Tensor> preallocatedOutputs;

    /// Stamps the equation on `inputs` and `preallocatedOutputs` for `stream`. Host runtime scalars
    /// are supplied when the plan runs. Throws std::runtime_error without an equation.
    StampedExecutionPlan stamp(const Stream &stream) const;
};

}  // namespace VexaImplementation
