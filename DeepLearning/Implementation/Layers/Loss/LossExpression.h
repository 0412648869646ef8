// Rewrites of loss expressions: the loss weight applied to every output, and the batch-validity mask
// applied to a gradient, both over expressions that are only built once their tensors are known.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/Core/PhysicalOutputs.h"
#include "Utilities/Expression/DynamicExpression.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Expression.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace VexaImplementation {

/// Every output e of `expression` becomes e x weight delivered in its type from `outputDTypes`. An
/// absent weight or exactly 1 returns the expression unchanged; a non-finite weight throws
/// std::invalid_argument at once. An output missing from `outputDTypes` throws std::runtime_error
/// (prefixed with `context`) when the expression is built.
DynamicExpression applyLossWeightToDynamicExpression(const DynamicExpression &expression,
                                                     const std::unordered_map<std::string, DataType> &outputDTypes,
                                                     std::optional<float> lossWeight, const std::string &context);

/// The gradient output times the batch-validity mask (input "__vexa_batch_validity_mask", FP32, the
/// batch leading and a last dimension of 1), so padded rows give no gradient to a consumer that reads
/// it directly. `expressionTakesMask`: the gradient expression reads the mask itself.
DynamicExpression applyBatchValidityMaskToGradient(const DynamicExpression &gradientExpression,
                                                   const std::string &gradientName, DataType gradientDType,
                                                   bool expressionTakesMask);

namespace detail {

using OutputTransform = std::function<Expression(const std::string &name, const Expression &expression)>;

/// Applies `transform` to every named output, into both branches of a conditional (whose predicate
/// stays as it is). Faults throw std::runtime_error prefixed with `context`.
PhysicalOutputs transformDynamicExpressionOutputsRecursively(const PhysicalOutputs &outputs,
                                                             const OutputTransform &transform,
                                                             const std::string &context);

/// The rewritten outputs compiled for the stream's GPU, bound like the inner build (its inputs,
/// tensor scalars, requested shapes and pre-forward hook); the caller's requested outputs stay the
/// preallocated ones. Variants do not survive a rewrite.
DynamicExpressionBuild rebuiltWith(const PhysicalOutputs &outputs, const DynamicExpressionBuild &inner,
                                   const std::unordered_map<std::string, Tensor> &requestedOutputs, const Stream &stream);

}  // namespace detail

}  // namespace VexaImplementation
