// What the expression-defined losses do with a loss or gradient expression once their tensors are
// connected: infer the descriptor of its one output, and prepare and stamp it into a plan that runs
// with its pre-forward hook.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace VexaImplementation {

class StampedExecutionPlan;
struct PreparedDynamicExpression;

/// A prepared expression, its stamped plan and a copy of its pre-forward hook.
struct StampedLossPlan {
    std::shared_ptr<PreparedDynamicExpression> prepared;
    std::shared_ptr<StampedExecutionPlan> stamped;
    std::function<void(Stream &)> preForwardHook;

    /// Prepares `expression` for `inputs` and `outputs` on `stream` and stamps it with no overrides.
    static StampedLossPlan stamp(const DynamicExpression &expression, const std::unordered_map<std::string, Tensor> &inputs,
                                 const std::unordered_map<std::string, Tensor> &outputs, Stream stream);

    bool isStamped() const { return stamped != nullptr; }
    /// The hook (when set), then the plan, on `stream` with no runtime scalars.
    void run(Stream &stream) const;
    /// 0 without a plan.
    uint64_t logicalByteCount(uint64_t validExamples) const;
    void reset();
};

/// The dimensions and type that `expression`, built for `inputs` on `stream`, gives `outputName`.
/// std::runtime_error, each beginning with `owner` + " " + `role`, when the built equation's output
/// names are not exactly {outputName} ("... expression output name mismatch. Expected {..}, got
/// {..}.") or the shape or type of the output is not inferred.
std::pair<std::vector<uint64_t>, DataType> inferLossExpressionOutputDescriptor(
    const DynamicExpression &expression, const std::unordered_map<std::string, Tensor> &inputs,
    const std::string &outputName, const std::string &owner, const std::string &role, Stream stream);

/// An expression that declares output names must declare exactly `expected`: std::runtime_error
/// owner + " " + role + " expression output name mismatch. Expected {..}, got {..}." otherwise.
void validateDeclaredLossExpressionOutputs(const DynamicExpression &expression, const std::set<std::string> &expected,
                                           const std::string &owner, const std::string &role);

}  // namespace VexaImplementation
