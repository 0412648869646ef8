// The weighting and masking rewrites of loss expressions.
#include "DeepLearning/Implementation/Layers/Loss/LossExpression.h"

#include "DeepLearning/Implementation/Layers/Loss.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/FusedEquation/FusedEquation.h"
#include "Utilities/Expression/Outputs.h"
#include "Utilities/TensorOperations/Masking/BatchValidity.h"

#include <stdexcept>
#include <utility>

namespace VexaImplementation {

using TensorMap = std::unordered_map<std::string, Tensor>;

namespace detail {

// Works down a tree of conditionals: each level rewrites its two branches by recursion and rejoins
// them under the old predicate, and the transform itself is called only at the leaves. The result
// is a new bundle; the one passed in is not modified.
PhysicalOutputs transformDynamicExpressionOutputsRecursively(const PhysicalOutputs &outputs,
                                                             const OutputTransform &transform,
                                                             const std::string &context) {
    if (outputs.conditional != nullptr) {
        const PhysicalConditionalOutputs &children = *outputs.conditional;
        const PhysicalOutputs thenBranch =
            transformDynamicExpressionOutputsRecursively(children.then_branch, transform, context);
        const PhysicalOutputs elseBranch =
            transformDynamicExpressionOutputsRecursively(children.else_branch, transform, context);
        if (thenBranch.expression == nullptr || elseBranch.expression == nullptr || children.predicate.expression == nullptr)
            throw std::runtime_error(context + " conditional transform requires expression metadata for every child.");
        // Only output 0 of the predicate is carried into the rebuilt conditional, so a second one
        // would be dropped without notice.
        if (children.predicate.outputs.size() != 1)
            throw std::runtime_error(context + " conditional transform requires exactly one predicate output.");
        if (thenBranch.outputs.size() != elseBranch.outputs.size())
            throw std::runtime_error(context + " conditional transform produced different branch output counts.");
        // Branches are compared position by position, so {a, b} against {b, a} is refused even
        // though the names are the same. The transform sees each branch separately and could make
        // them diverge, which is why the check comes after the recursion.
        for (size_t j = 0; j < thenBranch.outputs.size(); ++j) {
            if (thenBranch.outputs[j].name != elseBranch.outputs[j].name)
                throw std::runtime_error(context + " conditional transform produced different branch output names.");
            if (!(thenBranch.outputs[j].materialization == elseBranch.outputs[j].materialization))
                throw std::runtime_error(context +
                                         " conditional transform produced different branch output materialization contracts.");
        }
        // The conditional bundle merges the three children's input slots by name, as any
        // conditional does.
        const Expression predicate = Outputs::fromPhysicalOutputs(children.predicate).outputExpression(0);
        return Outputs::conditional(predicate, Outputs::fromPhysicalOutputs(thenBranch),
                                    Outputs::fromPhysicalOutputs(elseBranch))
            .physicalOutputs();
    }
    if (outputs.expression == nullptr)
        throw std::runtime_error(context + " cannot transform an empty dynamic expression.");
    // Checked before the conversion below, so a bad index is reported with the context and output
    // name. With 5 nodes the last valid index is 4.
    for (const NamedOutput &output : outputs.outputs)
        if (output.node >= outputs.expression->nodes.size())
            throw std::runtime_error(context + " output node index is out of range for '" + output.name + "'.");
    const Outputs logical = Outputs::fromPhysicalOutputs(outputs);
    std::vector<std::pair<std::string, Expression>> transformed;
    const std::vector<std::string> names = logical.outputNames();
    // Names and expressions are paired by position, and the output order is kept. The transform
    // may change the expression but not the name, so callers can still find their outputs by name.
    for (size_t j = 0; j < names.size(); ++j)
        transformed.emplace_back(names[j], transform(names[j], logical.outputExpression(j)));
    return Expression::outputs(transformed).physicalOutputs();
}

}  // namespace detail

namespace detail {

DynamicExpressionBuild rebuiltWith(const PhysicalOutputs &outputs, const DynamicExpressionBuild &inner,
                                   const TensorMap &requestedOutputs, const Stream &stream) {
    // The new equation is bound to the inner build's stampInputs rather than to the caller's map,
    // because those are the tensors the inner build settled on. An input added by a rewrite must
    // therefore be put into stampInputs before this call.
    DynamicExpressionBuild build = DynamicExpressionBuild::compiled(outputs, inner.stampInputs, requestedOutputs, stream);
    // The compile above receives only outputs, inputs and stream, so the remaining bindings are
    // copied over by hand. Without the hook, for instance, work that the inner expression expects
    // before each run would be lost.
    build.tensorScalarInputs = inner.tensorScalarInputs;
    build.requestedOutputShapes = inner.requestedOutputShapes;
    build.preForwardHook = inner.preForwardHook;
    build.preForwardOnlyInputs = inner.preForwardOnlyInputs;
    return build;
}

}  // namespace detail

DynamicExpression applyLossWeightToDynamicExpression(const DynamicExpression &expression,
                                                     const std::unordered_map<std::string, DataType> &outputDTypes,
                                                     std::optional<float> lossWeight, const std::string &context) {
    if (!lossWeight.has_value())
        return expression;
    // Runs before the lambda is created, so a bad weight fails at this call and not at the later
    // build.
    validateLossWeight(lossWeight.value());
    // Returning early also means that outputDTypes is not consulted, so a missing entry goes
    // unreported for an absent weight or a weight of 1.
    if (lossWeight.value() == 1.0f)
        return expression;
    const double weight = lossWeight.value();
    // The lambda captures copies, since it may run long after the arguments of this call are gone.
    return DynamicExpression(
        expression.inputNames(), expression.outputNames(),
        [expression, outputDTypes, weight, context](const TensorMap &inputs, const TensorMap &outputs, Stream &stream) {
            // The inner build gets no requested outputs, because the caller's tensors are meant
            // for the weighted results; they are handed to rebuiltWith instead. The inner build
            // supplies the graph and the bindings.
            const DynamicExpressionBuild inner = expression.build(inputs, {}, stream);
            const PhysicalOutputs weighted = detail::transformDynamicExpressionOutputsRecursively(
                inner.equation->getPhysicalOutputs(),
                [&](const std::string &name, const Expression &e) {
                    const auto dtype = outputDTypes.find(name);
                    if (dtype == outputDTypes.end())
                        throw std::runtime_error(context + " is missing output dtype for '" + name + "'.");
                    // With weight 0.5 an element of 3 becomes 1.5, delivered in the type listed
                    // for this output.
                    return (e * Expression::constantScalar(weight)).withDTypes(std::nullopt, dtype->second);
                },
                context);
            return detail::rebuiltWith(weighted, inner, outputs, stream);
        });
}

DynamicExpression applyBatchValidityMaskToGradient(const DynamicExpression &gradientExpression,
                                                   const std::string &gradientName, DataType gradientDType,
                                                   bool expressionTakesMask) {
    std::vector<std::string> inputNames = gradientExpression.inputNames();
    // An empty list stays empty: adding the mask would turn it into a declaration of the mask as
    // the sole input. A list of predictions and labels gains the mask as its third name, unless
    // the expression already takes it.
    if (!inputNames.empty() && !expressionTakesMask)
        inputNames.emplace_back(kBatchValidityMaskInputName);
    return DynamicExpression(
        inputNames, gradientExpression.outputNames(),
        [gradientExpression, gradientName, gradientDType, expressionTakesMask](const TensorMap &inputs,
                                                                                const TensorMap &outputs, Stream &stream) {
            const auto mask = inputs.find(kBatchValidityMaskInputName);
            if (mask == inputs.end())
                throw std::invalid_argument("CustomLoss masked gradient requires a batch validity mask input.");
            // The mask is removed from a copy of the map, so an expression that doesn't read it is
            // not handed an input it never declared. The iterator into the original map stays
            // valid for the binding further down.
            TensorMap innerInputs = inputs;
            if (!expressionTakesMask)
                innerInputs.erase(kBatchValidityMaskInputName);
            DynamicExpressionBuild inner = gradientExpression.build(innerInputs, {}, stream);
            const PhysicalOutputs masked = detail::transformDynamicExpressionOutputsRecursively(
                inner.equation->getPhysicalOutputs(),
                [&](const std::string &name, const Expression &e) {
                    // One named output is expected. Any other would be delivered unmasked or in
                    // the wrong type, so it stops the build.
                    if (name != gradientName)
                        throw std::runtime_error("CustomLoss batch validity masking encountered unexpected gradient output '" +
                                                 name + "'.");
                    const Expression maskInput = Expression::input(kBatchValidityMaskInputName, DataType::FP32, DataType::FP32);
                    // The mask's last dimension of 1 stretches over the gradient's last dimension:
                    // a row [4, -2] stays as it is under a mask of 1 and becomes zero under a mask
                    // of 0.
                    return (e * maskInput).withOutputDType(gradientDType);
                },
                "CustomLoss batch validity masking");
            // The rewritten equation reads the mask, so it has to be bound before the rebuild.
            // emplace leaves an existing entry alone, which covers an expression that takes the
            // mask itself and has already bound it.
            inner.stampInputs.emplace(kBatchValidityMaskInputName, mask->second);
            return detail::rebuiltWith(masked, inner, outputs, stream);
        });
}

}  // namespace VexaImplementation
