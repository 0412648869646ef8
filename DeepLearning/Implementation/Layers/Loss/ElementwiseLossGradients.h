// The gradients of the built-in element-wise losses with respect to their predictions, as dynamic
// expression builders.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Expression/DynamicExpression.h"

#include <functional>
#include <string>
#include <unordered_map>

namespace VexaImplementation {

class Expression;

using ElementwiseLossFormula = std::function<Expression(const Expression &predictions, const Expression &labels)>;

/// +1 where x > 0, −1 where x < 0, 0 where x is 0.
Expression signOf(const Expression &x);

/// The builder every element-wise loss expression shares: `validate` the inputs, write `formula` over
/// fp32 "predictions" and "labels" as the one output `outputName` in the type `outputDType` picks,
/// compile it for the stream's GPU.
DynamicExpression::Builder makeElementwiseLossBuilder(
    std::function<void(const std::unordered_map<std::string, Tensor> &)> validate, std::string outputName,
    std::function<DataType(const std::unordered_map<std::string, Tensor> &)> outputDType, ElementwiseLossFormula formula);

// Each builder reads "predictions" and "labels" in fp32 and produces "predictions_grad" in the
// predictions' own type. The gradient is per element and unscaled: dividing by the element count,
// loss weights and batch masks are the loss layer's business.

/// 2·(p − l).
DynamicExpression::Builder makeMeanSquaredErrorGradientBuilder();
/// sign(p − l): +1, −1, or 0 where they are equal.
DynamicExpression::Builder makeMeanAbsoluteErrorGradientBuilder();
/// sign(p − l) · |p − l|^(exponent − 1) · exponent (sign(p − l) · exponent for an exponent of 1).
DynamicExpression::Builder makeMeanPowerErrorGradientBuilder(float exponent);
/// sigmoid(p) − l, the predictions being logits; fp16 or fp32 predictions only.
DynamicExpression::Builder makeBinaryCrossEntropyGradientBuilder();

}  // namespace VexaImplementation
