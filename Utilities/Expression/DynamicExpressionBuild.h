// What a dynamic expression's builder returns: the compiled equation, the tensors it is bound to and
// the alternative equations (execution variants) of the same expression.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Expression/EquationCompiler/RuntimeValues.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace VexaImplementation {

class FusedEquation;
class Stream;
class StampedExecutionPlan;
class ExpressionDefinition;
struct PhysicalOutputs;

/// The id of the primary equation; never a key of `DynamicExpressionBuild::executionVariants`.
inline constexpr uint32_t kPrimaryDynamicExpressionVariant = 0;

/// One alternative equation of a dynamic expression (for example the evaluation form of a layer
/// whose training form draws dropout masks).
struct DynamicExpressionVariant {
    std::shared_ptr<FusedEquation> equation;
    std::unordered_map<std::string, TensorScalarBinding> tensorScalarInputs;
    /// Work enqueued on the owner's stream before each run of this variant; may be empty.
    std::function<void(Stream &)> preForwardHook;
    bool supportsBackward = false;
};

struct DynamicExpressionBuild {
    /// The primary equation (execution variant 0).
    std::shared_ptr<FusedEquation> equation;
    /// Tensors bound to the equation's inputs when it is stamped.
    std::unordered_map<std::string, Tensor> stampInputs;
    /// Runtime scalars read from a device buffer, by input name.
    std::unordered_map<std::string, TensorScalarBinding> tensorScalarInputs;
    /// The caller's output tensors by name; outputs not named here are allocated by the plan.
    std::unordered_map<std::string, Tensor> preallocatedOutputs;
    /// Output dimensions that override what the equation would infer.
    std::unordered_map<std::string, std::vector<uint64_t>> requestedOutputShapes;
    /// Work enqueued on the owner's stream before each run of the primary equation; may be empty.
    std::function<void(Stream &)> preForwardHook;
    /// The serializable definition of what was built, when there is one.
    std::shared_ptr<ExpressionDefinition> expressionDefinition;
    std::map<uint32_t, DynamicExpressionVariant> executionVariants;
    /// The variant evaluation passes run, when it is not the primary equation.
    std::optional<uint32_t> evaluationVariant;
    /// For a variant (0 included) that masks the invalid rows of a partly filled batch, the variant a
    /// batch whose every row is valid runs in its place: the same results without the masking.
    std::map<uint32_t, uint32_t> fullBatchVariants;
    /// Tensors only the pre-forward hook consumes; never bound to the equation.
    std::unordered_map<std::string, Tensor> preForwardOnlyInputs;

    /// Stamps the primary equation on `stampInputs`, `tensorScalarInputs` and `preallocatedOutputs`
    /// for `stream`. Host runtime scalars are supplied when the plan runs; the pre-forward hook is the
    /// caller's to run. Throws std::runtime_error without an equation.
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
