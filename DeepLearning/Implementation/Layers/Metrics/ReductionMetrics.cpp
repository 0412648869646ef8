/*
 * Attaches an already built expression to CustomMetric under fixed port names and puts input
 * checks in front of the base class. Making the output tensor and compiling both go through the
 * same validator first and then hand over to CustomMetric, so a bad input is caught ahead of the
 * base class's work in either step. The expression builders repeat the type and shape checks on
 * the tensors they are given.
 */
#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetrics.h"

#include "DeepLearning/Implementation/Layers/Metrics/ReductionMetricDType.h"

namespace VexaImplementation {

namespace ReductionMetricDetail {

UnaryReductionMetric::UnaryReductionMetric(DynamicExpression expression, std::string name,
                                           Vexa::MetricAggregation aggregation)
    : CustomMetric(std::move(expression), "values", "", "metric", std::move(name), aggregation,
                   std::string("__vexa_batch_validity_mask")) {}

// Presence is tested before the value is read, and the rank must be at least 1 because the
// expression treats axis 0 as the batch.
void UnaryReductionMetric::validateValuesInput() const {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureInput.value().isInitialized());
    VEXA_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(!featureInput.value().getDescriptor().getDimensions().empty());
    ReductionMetricDType::validateValueDType("reduction metric", "values", featureInput->getDataType());
}

std::optional<Tensor> UnaryReductionMetric::createFeatureOutputTensor() {
    // Returning before the check lets an inference-only layer have no values input at all.
    if (isInferenceOnly()) return std::nullopt;
    validateValuesInput();
    return CustomMetric::createFeatureOutputTensor();
}

void UnaryReductionMetric::compileImpl() {
    // Checked again here, so an input that changed after the output was made still has to meet the
    // same rules.
    if (!isInferenceOnly()) validateValuesInput();
    CustomMetric::compileImpl();
}

}  // namespace ReductionMetricDetail

WeightedMean::WeightedMean(DynamicExpression expression)
    : CustomMetric(std::move(expression), "values", "weights", "metric", "WeightedMean", Vexa::MetricAggregation::RATIO,
                   std::string("__vexa_batch_validity_mask")) {}

void WeightedMean::validateWeightedMeanInputs() const {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(featureInput.value().isInitialized());
    VEXA_CHECK(labelsInput.value().isInitialized());
    VEXA_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(labelsInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    // The two checks above fix only the kind of memory; this one also demands the same placement
    // for both tensors.
    VEXA_CHECK(featureInput.value().getPlacement() == labelsInput.value().getPlacement());
    VEXA_CHECK(!featureInput.value().getDescriptor().getDimensions().empty());
    // Weights are per element and are not broadcast: values of [8, 4] with weights of [8, 1] are
    // rejected.
    VEXA_CHECK(featureInput.value().getDescriptor().getDimensions() == labelsInput.value().getDescriptor().getDimensions());
    ReductionMetricDType::validateValueDType("WeightedMean", "values", featureInput->getDataType());
    // Values and weights are checked separately, so their data types may differ.
    ReductionMetricDType::validateValueDType("WeightedMean", "weights", labelsInput->getDataType());
}

std::optional<Tensor> WeightedMean::createFeatureOutputTensor() {
    if (isInferenceOnly()) return std::nullopt;
    validateWeightedMeanInputs();
    return CustomMetric::createFeatureOutputTensor();
}

void WeightedMean::compileImpl() {
    if (!isInferenceOnly()) validateWeightedMeanInputs();
    CustomMetric::compileImpl();
}

}  // namespace VexaImplementation
