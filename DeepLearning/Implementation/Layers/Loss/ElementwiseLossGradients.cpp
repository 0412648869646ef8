/*
 * Builds the per-element gradient expressions of the element-wise losses in two stages. Calling a
 * make function only stores a validation function and a formula in a builder; the checks, the
 * expression graph and the compile run later, when that builder is called with real tensors and a
 * stream. The gradient builders go through one local helper that fixes the output name and type.
 * That helper forwards to the general builder, which takes both as arguments.
 */
#include "DeepLearning/Implementation/Layers/Loss/ElementwiseLossGradients.h"

#include "DeepLearning/Implementation/Layers/Loss/LossExpressionInputs.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace VexaImplementation {
namespace {

using TensorMap = std::unordered_map<std::string, Tensor>;

/// The gradient form of the shared builder: "predictions_grad" in the predictions' own type.
DynamicExpression::Builder makeGradientBuilder(std::function<void(const TensorMap &)> validate,
                                               ElementwiseLossFormula gradientOf) {
    // The type lookup uses at(), which throws a bare std::out_of_range for a missing key. The
    // general builder runs validate first, so a missing "predictions" is reported by name instead.
    return makeElementwiseLossBuilder(
        std::move(validate), "predictions_grad",
        [](const TensorMap &inputs) { return inputs.at("predictions").getDescriptor().getDataType(); },
        std::move(gradientOf));
}

void validateBinaryCrossEntropyInputs(const TensorMap &inputs) {
    const auto predictions = inputs.find("predictions");
    if (predictions == inputs.end())
        throw std::runtime_error("BinaryCrossEntropy gradient expression missing predictions input.");
    const auto labels = inputs.find("labels");
    if (labels == inputs.end())
        throw std::runtime_error("BinaryCrossEntropy gradient expression missing labels input.");
    // Both iterators are known to be valid from here on. Predictions must be floating point, while
    // labels go through their own check, which also admits integers and booleans.
    const DataType predictionDType = predictions->second.getDescriptor().getDataType();
    VEXA_CHECK(predictionDType == DataType::FP16 || predictionDType == DataType::FP32);
    validateBinaryCrossEntropyLabelsDType(labels->second.getDescriptor().getDataType());
}

}  // namespace

Expression signOf(const Expression &x) {
    const Expression zero = Expression::constantScalar(0.0);
    // For x = -3 this gives -1 and the outer selection keeps it. For x = 0 both comparisons are
    // false, so the zero passes through both selections.
    const Expression negativePart = Expression::where(x < zero, Expression::constantScalar(-1.0), zero);
    return Expression::where(x > zero, Expression::constantScalar(1.0), negativePart);
}

DynamicExpression::Builder makeElementwiseLossBuilder(std::function<void(const TensorMap &)> validate,
                                                      std::string outputName,
                                                      std::function<DataType(const TensorMap &)> outputDType,
                                                      ElementwiseLossFormula formula) {
    return [validate = std::move(validate), outputName = std::move(outputName), outputDType = std::move(outputDType),
            formula = std::move(formula)](const TensorMap &inputs, const TensorMap &outputs, Stream &stream) {
        validate(inputs);
        // Both tensors are computed on as fp32 whatever their stored type, so integer labels can
        // be subtracted from fp16 predictions. Only the finished result is converted to the type
        // chosen by outputDType.
        const Expression p = Expression::input("predictions", DataType::FP32, DataType::FP32);
        const Expression l = Expression::input("labels", DataType::FP32, DataType::FP32);
        const Outputs result = Expression::outputs({{outputName, formula(p, l).withOutputDType(outputDType(inputs))}});
        return DynamicExpressionBuild::compiled(result.physicalOutputs(), inputs, outputs, stream);
    };
}

DynamicExpression::Builder makeMeanSquaredErrorGradientBuilder() {
    return makeGradientBuilder(
        [](const TensorMap &inputs) { validateRegressionLossExpressionInputs("MeanSquaredError", inputs); },
        [](const Expression &p, const Expression &l) { return (p - l) * Expression::constantScalar(2.0); });
}

DynamicExpression::Builder makeMeanAbsoluteErrorGradientBuilder() {
    return makeGradientBuilder(
        [](const TensorMap &inputs) { validateRegressionLossExpressionInputs("MeanAbsoluteError", inputs); },
        [](const Expression &p, const Expression &l) { return signOf(p - l) * Expression::constantScalar(1.0); });
}

DynamicExpression::Builder makeMeanPowerErrorGradientBuilder(float exponent) {
    return makeGradientBuilder(
        [](const TensorMap &inputs) { validateRegressionLossExpressionInputs("MeanPowerError", inputs); },
        [exponent](const Expression &p, const Expression &l) {
            const Expression difference = p - l;
            const Expression scale = Expression::constantScalar(static_cast<double>(exponent));
            // An exponent of 1 would leave a power of 0, so the pow is skipped and the sign alone
            // carries the gradient.
            if (exponent == 1.0f)
                return signOf(difference) * scale;
            const Expression power = Expression::constantScalar(static_cast<double>(exponent - 1.0f));
            // The power is taken of the absolute value because a negative base has no real result
            // for a fractional power; the sign is multiplied back in. With exponent 3, p = 1 and l
            // = 3 the difference is -2, giving -1 · 4 · 3 = -12.
            return signOf(difference) * difference.abs().pow(power) * scale;
        });
}

DynamicExpression::Builder makeBinaryCrossEntropyGradientBuilder() {
    return makeGradientBuilder(validateBinaryCrossEntropyInputs, [](const Expression &p, const Expression &l) {
        // A logit of 0 with label 1 gives 0.5 - 1 = -0.5.
        return (p.sigmoid() - l) * Expression::constantScalar(1.0);
    });
}

}  // namespace VexaImplementation
