/*
 * Builds the lazily evaluated expression that scores one batch of classifications. The returned
 * DynamicExpression holds a builder that runs once real tensors are bound: it checks their shapes
 * and types, picks one of two label layouts, composes the graph and compiles it against those
 * tensors and the stream. Predictions and labels are each brought to one class per row, compared,
 * weighted by the validity mask and averaged over the mask's sum.
 */
#include "DeepLearning/Implementation/Layers/Metrics/CategoricalAccuracyExpression.h"

#include "DeepLearning/Implementation/Layers/LabelStorageTypes.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <stdexcept>

namespace VexaImplementation::CategoricalAccuracyDetail {

DynamicExpression makeExpression() {
    // Captures nothing, so the builder can outlive this call; all it needs arrives through the
    // tensor maps and the stream.
    auto builder = [](const std::unordered_map<std::string, Tensor> &inputs,
                      const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) {
        const auto predictionsIt = inputs.find("predictions");
        const auto labelsIt = inputs.find("labels");
        if (predictionsIt == inputs.end() || labelsIt == inputs.end())
            throw std::invalid_argument("CategoricalAccuracy expression requires predictions and labels inputs.");
        const std::vector<uint64_t> predictionDims = predictionsIt->second.getDescriptor().getDimensions();
        const std::vector<uint64_t> labelDims = labelsIt->second.getDescriptor().getDimensions();
        const DataType predictionDType = predictionsIt->second.getDescriptor().getDataType();
        const DataType labelDType = labelsIt->second.getDescriptor().getDataType();
        VEXA_CHECK(predictionDims.size() == 2);
        VEXA_CHECK(predictionDims[0] > 0);
        VEXA_CHECK(predictionDims[1] >= 2);
        VEXA_CHECK(predictionDType == DataType::FP16 || predictionDType == DataType::FP32);
        const std::vector<uint64_t> perClassDims = {predictionDims[0], predictionDims[1]};
        const std::vector<uint64_t> classIndexDims = {predictionDims[0], 1};
        const bool perClassLabels = labelDims == perClassDims && isDenseLabelType(labelDType);
        const bool classIndexLabels = labelDims == classIndexDims && isClassIndexLabelType(labelDType);
        // The two layouts cannot both match, since C is at least 2 and so [N, C] never equals [N,
        // 1]. The check therefore fails only when neither fits, for example integer indices of
        // shape [N] without the trailing axis.
        VEXA_CHECK(perClassLabels ^ classIndexLabels);

        constexpr DataType fp32 = DataType::FP32;
        const Expression predictedClass =
            Expression::input("predictions", fp32, fp32).reduction(ExprOp::RARGMAX, {1}, {}, fp32);
        // Class indices are compared as the integers they are; per-class labels give their arg-max.
        const Expression labelClass = perClassLabels
                                          ? Expression::input("labels", fp32, fp32).reduction(ExprOp::RARGMAX, {1}, {}, fp32)
                                          : Expression::input("labels");
        const Expression one = Expression::constantScalar(1.0), zero = Expression::constantScalar(0.0);
        const Expression correct = Expression::where(predictedClass == labelClass, one, zero);
        const Expression m = Expression::input("__vexa_batch_validity_mask", fp32, fp32);
        const Expression maskedCorrect = (correct * m).withOutputDType(DataType::FP16);
        const Expression numerator = maskedCorrect.reduction(ExprOp::RSUM, {0, 1}, {0}, fp32);
        // With predicted classes 2, 1, 1, labels 2, 0, 1 and mask 1, 1, 0, the matches are 1, 0, 1
        // and the masked matches 1, 0, 0. The numerator is 1, the denominator 2 and the metric
        // 0.5; the masked third row counts in neither sum.
        const Expression denominator = m.reduction(ExprOp::RSUM, {0, 1}, {0}, fp32);
        // A batch without valid rows has accuracy 0, as the weighted mean has, not the NaN of 0 / 0.
        const Expression metric = Expression::where(denominator == zero, zero, numerator / denominator);
        const ExpressionDefinition definition = ExpressionDefinition::fromOutputs(Expression::outputs({{"metric", metric}}));
        return DynamicExpressionBuild::compiled(definition.physical_outputs, inputs, outputs, stream);
    };
    return DynamicExpression({"predictions", "labels", "__vexa_batch_validity_mask"}, {"metric"}, builder);
}

}  // namespace VexaImplementation::CategoricalAccuracyDetail
