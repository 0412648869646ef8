// See BatchLossMetricExpression.h.
#include "DeepLearning/Implementation/Layers/Metrics/BatchLossMetricExpression.h"

#include "DeepLearning/Implementation/Layers/LabelStorageTypes.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/Definition/ExpressionDefinition.h"
#include "Utilities/Expression/DynamicExpressionBuild.h"
#include "Utilities/Expression/Expression.h"
#include "Utilities/Expression/Outputs.h"

#include <numeric>
#include <stdexcept>

namespace VexaImplementation::BatchLossMetric {

namespace {
struct FormulaNames {
    Formula formula;
    const char *jsonName;
    const char *displayName;
};
// namesOf searches this table and elementLoss switches on the same enum, so a new formula needs
// both an entry here and a case there.
constexpr FormulaNames kFormulas[] = {
    {Formula::MEAN_SQUARED_ERROR, "mean_squared_error", "Mean Squared Error"},
    {Formula::MEAN_ABSOLUTE_ERROR, "mean_absolute_error", "Mean Absolute Error"},
    {Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR, "mean_absolute_percentage_error", "Mean Absolute Percentage Error"},
};

// The returned reference stays valid because the table has static storage. A value without an
// entry throws instead of getting a default name.
const FormulaNames &namesOf(Formula formula) {
    for (const FormulaNames &names : kFormulas)
        if (names.formula == formula)
            return names;
    throw std::invalid_argument("Unsupported loss expression formula.");
}

// Builds the expression of the loss per element; no tensor is read here. For a prediction of 3 and
// a label of 1, the squared error gives 4 and the absolute error 2.
Expression elementLoss(const Options &options, const Expression &predictions, const Expression &labels) {
    const Expression difference = predictions - labels;
    switch (options.formula) {
        case Formula::MEAN_SQUARED_ERROR:
            return difference * difference;
        case Formula::MEAN_ABSOLUTE_ERROR:
            return difference.abs();
        case Formula::MEAN_ABSOLUTE_PERCENTAGE_ERROR: {
            const Expression epsilon(options.epsilon);
            const Expression labelMagnitude = labels.abs();
            // Labels smaller in magnitude than epsilon are divided by epsilon instead, so with a
            // positive epsilon a label of 0 does not divide by zero. With epsilon 0.001, a label
            // of 0 and a prediction of 0.5 give 100 * 0.5 / 0.001 = 50000.
            const Expression scale = Expression::where(labelMagnitude < epsilon, epsilon, labelMagnitude);
            const Expression percentage = Expression(100.0) * difference.abs() / scale;
            // A maxMagnitude of zero or less means no cap. With a cap of 1000, the 50000 of a
            // near-zero label becomes 1000, so that one element cannot dominate the batch's mean.
            if (options.maxMagnitude <= 0.0f)
                return percentage;
            const Expression maxMagnitude(options.maxMagnitude);
            return Expression::where(percentage > maxMagnitude, maxMagnitude, percentage);
        }
    }
    throw std::invalid_argument("Unsupported loss expression formula.");
}
}  // namespace

std::string formulaJsonName(Formula formula) { return namesOf(formula).jsonName; }

std::string formulaDisplayName(Formula formula) { return namesOf(formula).displayName; }

bool isPredictionDTypeSupported(DataType type) { return type == DataType::FP16 || type == DataType::FP32; }

bool isLabelDTypeSupported(DataType type) { return isDenseLabelType(type); }

// Note [Loss metric sums in fp32]
// The element losses are computed, multiplied by the mask and summed in fp32 whatever the
// predictions' type: a batch of fp16 squared errors passes 65504 long before any single element
// does, and an fp16 sum would report infinity for an ordinary batch.
DynamicExpression makeExpression(const Options &options, const std::string &metricName) {
    // Called for its exception alone: an unsupported formula fails when the expression is made,
    // not later when the builder runs.
    namesOf(options.formula);
    // The options and the name are captured by value because the builder is kept in the returned
    // DynamicExpression and runs after this function's arguments are gone.
    auto builder = [options, metricName](const std::unordered_map<std::string, Tensor> &inputs,
                                         const std::unordered_map<std::string, Tensor> &outputs, Stream &stream) {
        const auto predictionsIt = inputs.find(options.predictionsName);
        const auto labelsIt = inputs.find(options.labelsName);
        const auto maskIt = inputs.find(options.batchValidityMaskName);
        // The mask is required even when every example of the batch is valid, since the
        // denominator is computed from it.
        if (predictionsIt == inputs.end() || labelsIt == inputs.end() || maskIt == inputs.end())
            throw std::invalid_argument("Loss metric expression requires predictions, labels, and batch-validity inputs.");
        const std::vector<uint64_t> predictionDims = predictionsIt->second.getDescriptor().getDimensions();
        const std::vector<uint64_t> labelDims = labelsIt->second.getDescriptor().getDimensions();
        const DataType predictionDType = predictionsIt->second.getDescriptor().getDataType();
        const DataType labelDType = labelsIt->second.getDescriptor().getDataType();
        // A tensor without dimensions must be refused before the axes are built: allAxes.end() - 1
        // below needs at least one axis.
        VEXA_CHECK(!predictionDims.empty());
        // Dimensions must match exactly, so labels are never broadcast: [32, 1] labels for [32,
        // 10] predictions are refused.
        VEXA_CHECK(predictionDims == labelDims);
        VEXA_CHECK(isPredictionDTypeSupported(predictionDType));
        VEXA_CHECK(isLabelDTypeSupported(labelDType));

        // See Note [Loss metric sums in fp32].
        constexpr DataType fp32 = DataType::FP32;
        // All three inputs are requested as fp32, so fp16 predictions and integer labels meet in
        // one type before the subtraction.
        const Expression predictions = Expression::input(options.predictionsName, fp32, fp32);
        const Expression labels = Expression::input(options.labelsName, fp32, fp32);
        const Expression mask = Expression::input(options.batchValidityMaskName, fp32, fp32);
        std::vector<uint64_t> allAxes(predictionDims.size());
        std::iota(allAxes.begin(), allAxes.end(), 0);
        // The sums run over all axes, but the last is left unsqueezed. For [32, 10], allAxes is
        // {0, 1} and squeezeAxes is {0}, so the result is [1], the shape of the metric's output;
        // for a single axis nothing is squeezed.
        const std::vector<uint64_t> squeezeAxes(allAxes.begin(), allAxes.end() - 1);
        // The mask is applied before the sum, so a finite loss in an element with mask 0 adds
        // nothing to the numerator.
        const Expression numerator = (elementLoss(options, predictions, labels) * mask).reduction(ExprOp::RSUM, allAxes, squeezeAxes, fp32);
        // Dividing by the mask's sum, not by the element count, gives the mean of the valid
        // elements. Losses 4, 0, 1, 9 with mask 1, 1, 1, 0 give 5 / 3, about 1.67, where dividing
        // by 4 would give 1.25. The mask must therefore select at least one element.
        const Expression denominator = mask.reduction(ExprOp::RSUM, allAxes, squeezeAxes, fp32);
        const ExpressionDefinition definition =
            ExpressionDefinition::fromOutputs(Expression::outputs({{metricName, numerator / denominator}}));
        return DynamicExpressionBuild::compiled(definition.physical_outputs, inputs, outputs, stream);
    };
    // These names must be the ones the builder looks up in its input map and gives to its output,
    // so both sides take them from the same options and metricName.
    return DynamicExpression({options.predictionsName, options.labelsName, options.batchValidityMaskName}, {metricName},
                             builder);
}

}  // namespace VexaImplementation::BatchLossMetric
