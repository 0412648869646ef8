// The element-wise expression losses: their formulas and their tensor checks.
#include "DeepLearning/Implementation/Layers/Loss/ElementwiseExpressionLosses.h"

#include "DeepLearning/Implementation/Layers/Loss/ElementwiseLossGradients.h"
#include "DeepLearning/Implementation/Layers/Loss/LossExpressionInputs.h"
#include "DeepLearning/Implementation/Layers/Loss/RegressionLossDType.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <cmath>
#include <stdexcept>

namespace VexaImplementation {

namespace {

using TensorMap = std::unordered_map<std::string, Tensor>;

// These names must equal the ones the ElementwiseExpressionLoss constructor hands to CustomLoss,
// because buildLossInputs keys the tensors by them. The same holds for the outputs "loss" and
// "predictions_grad".
const std::vector<std::string> kInputNames = {"predictions", "labels"};

/// A regression loss's forward expression: "loss" of `lossDataType`.
DynamicExpression regressionForwardExpression(const std::string &typeName, DataType lossDataType,
                                              ElementwiseLossFormula formula) {
    // The lambdas capture by value because the builder outlives this call, while typeName is only
    // a reference. The output type is fixed by the loss and ignores the inputs, so FP16
    // predictions can still give an FP32 loss.
    return DynamicExpression(
        kInputNames, {"loss"},
        makeElementwiseLossBuilder([typeName](const TensorMap &inputs) { validateRegressionLossExpressionInputs(typeName, inputs); },
                                   "loss", [lossDataType](const TensorMap &) { return lossDataType; }, std::move(formula)));
}

DynamicExpression elementwiseGradientExpression(DynamicExpression::Builder builder) {
    return DynamicExpression(kInputNames, {"predictions_grad"}, std::move(builder));
}

// Multiplies the difference by itself, which needs no power function and no absolute value: p = 1
// and l = 3 give (-2) * (-2) = 4.
Expression squaredDifference(const Expression &p, const Expression &l) {
    const Expression d = p - l;
    return d * d;
}

Expression absoluteDifference(const Expression &p, const Expression &l) { return (p - l).abs(); }

}  // namespace

// Fixes the names, no weight, no batch validity and no need for full batches, so partial batches
// are supported. The base is built before typeName is set, which is why the derived classes pass
// their expressions in from makers that do not use the member.
ElementwiseExpressionLoss::ElementwiseExpressionLoss(std::string typeName, DynamicExpression forwardExpression,
                                                     DynamicExpression gradientExpression, DataType lossDataType)
    : CustomLoss(std::move(forwardExpression), std::move(gradientExpression), "predictions", "labels", "loss",
                 "predictions_grad", lossDataType, std::nullopt, false, false),
      typeName(std::move(typeName)) {}

// Dimensions must be identical, not merely hold equally many elements: predictions [8, 1] with
// labels [8] fail.
void ElementwiseExpressionLoss::validateRegressionTensors() const {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(featureInput.value().getDescriptor().getDimensions() == labelsInput.value().getDescriptor().getDimensions());
    RegressionLossDType::validatePredictionsDType(typeName, featureInput->getDataType());
    RegressionLossDType::validateLabelsDType(typeName, labelsInput->getDataType());
}

// The tensor checks come first, so unsuitable inputs are rejected before any plan is stamped.
void ElementwiseExpressionLoss::compileImpl() {
    validateConnectedTensors();
    CustomLoss::compileImpl();
}

MeanSquaredError::MeanSquaredError(DataType lossDataType)
    : ElementwiseExpressionLoss("MeanSquaredError", makeForwardExpression(lossDataType), makeGradientExpression(),
                                lossDataType) {
    // Runs after the base has been built with this type. Making the expression only stores the
    // type in a lambda, so checking it this late is early enough.
    RegressionLossDType::validateLossDType("MeanSquaredError", lossDataType);
}

DynamicExpression MeanSquaredError::makeForwardExpression(DataType lossDataType) {
    return regressionForwardExpression("MeanSquaredError", lossDataType, squaredDifference);
}

// Takes no loss type, because the gradient follows the type of the predictions.
DynamicExpression MeanSquaredError::makeGradientExpression() {
    return elementwiseGradientExpression(makeMeanSquaredErrorGradientBuilder());
}

MeanAbsoluteError::MeanAbsoluteError(DataType lossDataType)
    : ElementwiseExpressionLoss("MeanAbsoluteError", makeForwardExpression(lossDataType), makeGradientExpression(),
                                lossDataType) {
    RegressionLossDType::validateLossDType("MeanAbsoluteError", lossDataType);
}

DynamicExpression MeanAbsoluteError::makeForwardExpression(DataType lossDataType) {
    return regressionForwardExpression("MeanAbsoluteError", lossDataType, absoluteDifference);
}

DynamicExpression MeanAbsoluteError::makeGradientExpression() {
    return elementwiseGradientExpression(makeMeanAbsoluteErrorGradientBuilder());
}

MeanPowerError::MeanPowerError(DataType lossDataType, float exponent)
    : ElementwiseExpressionLoss("MeanPowerError", makeForwardExpression(exponent, lossDataType),
                                makeGradientExpression(exponent), lossDataType) {
    RegressionLossDType::validateLossDType("MeanPowerError", lossDataType);
    validateExponent(exponent);
}

// Below 1 the slope e * |d|^(e - 1) grows without bound as the difference nears zero: e = 0.5 and
// |d| = 0.0001 already give 50. The finiteness test rejects NaN and infinity, while exactly 1.0 is
// accepted.
void MeanPowerError::validateExponent(float exponent) {
    if (!std::isfinite(exponent) || !(exponent >= 1.0f))
        throw std::runtime_error("MeanPowerError exponent must be finite and greater than or equal to 1.0.");
}

// Exponents 1 and 2 are exact as floats, so plain equality picks the cheaper formulas that avoid
// pow. A value such as 1.5 takes the general path.
DynamicExpression MeanPowerError::makeForwardExpression(float exponent, DataType lossDataType) {
    if (exponent == 1.0f)
        return regressionForwardExpression("MeanPowerError", lossDataType, absoluteDifference);
    if (exponent == 2.0f)
        return regressionForwardExpression("MeanPowerError", lossDataType, squaredDifference);
    return regressionForwardExpression("MeanPowerError", lossDataType, [exponent](const Expression &p, const Expression &l) {
        // The absolute value must come before pow, since a negative base with a fractional
        // exponent has no real result. With p = 1, l = 5 and exponent 1.5 this gives 4^1.5 = 8.
        return absoluteDifference(p, l).pow(Expression::constantScalar(static_cast<double>(exponent)));
    });
}

DynamicExpression MeanPowerError::makeGradientExpression(float exponent) {
    return elementwiseGradientExpression(makeMeanPowerErrorGradientBuilder(exponent));
}

BinaryCrossEntropy::BinaryCrossEntropy(DataType lossDataType)
    : ElementwiseExpressionLoss("BinaryCrossEntropy", makeForwardExpression(lossDataType), makeGradientExpression(),
                                lossDataType) {}

// Cross entropy on raw logits, max(p, 0) - p * l + log(1 + exp(-|p|)), without computing a
// sigmoid. The exponent is never positive, so exp stays at most 1 and cannot overflow. For l = 1,
// p = 100 gives about 0 and p = -100 about 100; p = 0 gives log 2, about 0.693, for any label.
// log1p keeps small exp values that adding to 1 first would round away.
Expression BinaryCrossEntropy::withLogits(const Expression &p, const Expression &l) {
    return p.max(Expression::constantScalar(0.0)) - p * l + (-p.abs()).exp().log1p();
}

DynamicExpression BinaryCrossEntropy::makeForwardExpression(DataType lossDataType) {
    const Expression p = Expression::input("predictions", DataType::FP32, DataType::FP32);
    const Expression l = Expression::input("labels", DataType::FP32, DataType::FP32);
    const Expression loss = withLogits(p, l);
    // Made from a fixed definition instead of the builder with input checks, so the connected
    // tensors are checked in validateConnectedTensors. Only the final result is given the loss
    // type.
    return DynamicExpression::fromExpressionDefinition(
        ExpressionDefinition::fromOutputs(Expression::outputs({{"loss", loss.withOutputDType(lossDataType)}})));
}

DynamicExpression BinaryCrossEntropy::makeGradientExpression() {
    return elementwiseGradientExpression(makeBinaryCrossEntropyGradientBuilder());
}

// Replaces the regression checks because the labels follow a type rule of their own here. The
// predictions, read as logits, must be FP16 or FP32.
void BinaryCrossEntropy::validateConnectedTensors() const {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(labelsInput.has_value());
    const DataType predictionDType = featureInput->getDataType();
    VEXA_CHECK(predictionDType == DataType::FP16 || predictionDType == DataType::FP32);
    validateBinaryCrossEntropyLabelsDType(labelsInput->getDataType());
}

}  // namespace VexaImplementation
