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
using GradientOf = std::function<Expression(const Expression &predictions, const Expression &labels)>;

/// The builder shared by the three losses: check the inputs, write the gradient over fp32 inputs,
/// deliver it in the predictions' type, compile it for the stream's GPU.
DynamicExpression::Builder makeGradientBuilder(std::function<void(const TensorMap &)> validate, GradientOf gradientOf) {
    return [validate = std::move(validate), gradientOf = std::move(gradientOf)](
               const TensorMap &inputs, const TensorMap &outputs, Stream &stream) {
        validate(inputs);
        const DataType predictionsType = inputs.at("predictions").getDescriptor().getDataType();
        const Expression p = Expression::input("predictions", DataType::FP32, DataType::FP32);
        const Expression l = Expression::input("labels", DataType::FP32, DataType::FP32);
        const Outputs gradient =
            Expression::outputs({{"predictions_grad", gradientOf(p, l).withOutputDType(predictionsType)}});
        return DynamicExpressionBuild::compiled(gradient.physicalOutputs(), inputs, outputs, stream);
    };
}

void validateBinaryCrossEntropyInputs(const TensorMap &inputs) {
    const auto predictions = inputs.find("predictions");
    if (predictions == inputs.end())
        throw std::runtime_error("BinaryCrossEntropy gradient expression missing predictions input.");
    const auto labels = inputs.find("labels");
    if (labels == inputs.end())
        throw std::runtime_error("BinaryCrossEntropy gradient expression missing labels input.");
    const DataType predictionDType = predictions->second.getDescriptor().getDataType();
    VEXA_CHECK(predictionDType == DataType::FP16 || predictionDType == DataType::FP32);
    validateBinaryCrossEntropyLabelsDType(labels->second.getDescriptor().getDataType());
}

}  // namespace

DynamicExpression::Builder makeMeanSquaredErrorGradientBuilder() {
    return makeGradientBuilder(
        [](const TensorMap &inputs) { validateRegressionLossExpressionInputs("MeanSquaredError", inputs); },
        [](const Expression &p, const Expression &l) { return (p - l) * Expression::constantScalar(2.0); });
}

DynamicExpression::Builder makeMeanAbsoluteErrorGradientBuilder() {
    return makeGradientBuilder(
        [](const TensorMap &inputs) { validateRegressionLossExpressionInputs("MeanAbsoluteError", inputs); },
        [](const Expression &p, const Expression &l) {
            const Expression zero = Expression::constantScalar(0.0);
            const Expression difference = p - l;
            const Expression negativePart =
                Expression::where(difference < zero, Expression::constantScalar(-1.0), zero);
            const Expression sign =
                Expression::where(difference > zero, Expression::constantScalar(1.0), negativePart);
            return sign * Expression::constantScalar(1.0);
        });
}

DynamicExpression::Builder makeBinaryCrossEntropyGradientBuilder() {
    return makeGradientBuilder(validateBinaryCrossEntropyInputs, [](const Expression &p, const Expression &l) {
        return (p.sigmoid() - l) * Expression::constantScalar(1.0);
    });
}

}  // namespace VexaImplementation
