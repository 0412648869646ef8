/*
 * Puts two accuracy metrics on top of CustomMetric, which receives the expression and the fixed
 * names of its tensors. The accuracy formula is not here: it comes in with the expression. Each
 * override first runs its class's validator and then the CustomMetric version, so output creation
 * and compilation start from inputs whose layout and type have been checked. The validators read
 * the connected featureInput and labelsInput and change nothing, which means that both inputs must
 * be connected before either override is called.
 */
#include "DeepLearning/Implementation/Layers/Metrics/AccuracyMetrics.h"

namespace VexaImplementation {

namespace {

bool isAnyOf(DataType type, std::initializer_list<DataType> types) {
    for (DataType candidate : types)
        if (type == candidate) return true;
    return false;
}

}  // namespace

// The strings tie the expression's inputs and output to this metric's tensors, so renaming one
// here needs the same change where the expression is built.
BinaryAccuracy::BinaryAccuracy(DynamicExpression expression)
    : CustomMetric(std::move(expression), "predictions", "labels", "metric", "Accuracy",
                   Vexa::MetricAggregation::MEAN_BY_EXAMPLE, std::string("__vexa_batch_validity_mask")) {}

CategoricalAccuracy::CategoricalAccuracy(DynamicExpression expression)
    : CustomMetric(std::move(expression), "predictions", "labels", "metric", "Accuracy",
                   Vexa::MetricAggregation::MEAN_BY_EXAMPLE, std::string("__vexa_batch_validity_mask")) {}

// The placement checks both accuracies share, in their order; a macro so that a failure names the
// validating function.
#define VEXA_CHECK_ACCURACY_PLACEMENTS()                                                                         \
    VEXA_CHECK(featureInput.has_value());                                                                        \
    VEXA_CHECK(labelsInput.has_value());                                                                         \
    VEXA_CHECK(labelsInput.value().isInitialized());                                                             \
    VEXA_CHECK(labelsInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);          \
    VEXA_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);         \
    VEXA_CHECK(labelsInput.value().getPlacement().getDeviceNum() == featureInput.value().getPlacement().getDeviceNum())

void BinaryAccuracy::validateBinaryAccuracyInputs() const {
    VEXA_CHECK_ACCURACY_PLACEMENTS();
    const std::vector<uint64_t> labelDimensions = labelsInput->getDimensions();
    const std::vector<uint64_t> featureInputDimensions = featureInput->getDimensions();
    VEXA_CHECK(labelDimensions.size() == 2);
    VEXA_CHECK(labelDimensions[1] == 1);
    // Equality carries the two label checks over to the predictions, so they are [N, 1] as well;
    // predictions of shape [N] are refused even though they hold as many values.
    VEXA_CHECK(featureInputDimensions == labelDimensions);
    const DataType predictionsDataType = featureInput->getDataType();
    VEXA_CHECK(predictionsDataType == DataType::FP16 || predictionsDataType == DataType::FP32);
    const DataType labelsDataType = labelsInput->getDataType();
    // Labels may differ in type from the predictions, but a type outside this list, such as a
    // 64-bit integer, is refused.
    VEXA_CHECK(labelsDataType == DataType::UINT8 || labelsDataType == DataType::UINT16 ||
               labelsDataType == DataType::UINT32 || labelsDataType == DataType::INT8 ||
               labelsDataType == DataType::INT16 || labelsDataType == DataType::INT32 ||
               labelsDataType == DataType::FP16 || labelsDataType == DataType::FP32);
}

void CategoricalAccuracy::validateCategoricalAccuracyInputs() {
    VEXA_CHECK_ACCURACY_PLACEMENTS();
    const std::vector<uint64_t> featureInputDimensions = featureInput->getDimensions();
    VEXA_CHECK(featureInputDimensions.size() == 2);
    VEXA_CHECK(featureInputDimensions[0] > 0);
    // At least two classes keep the label layouts apart. With C = 1, integer labels [8, 1] would
    // be both per-class and class-index labels, and the exclusive or below would reject them.
    VEXA_CHECK(featureInputDimensions[1] >= 2);
    const DataType predictionsDataType = featureInput->getDataType();
    VEXA_CHECK(predictionsDataType == DataType::FP16 || predictionsDataType == DataType::FP32);
    const std::vector<uint64_t> labelDimensions = labelsInput->getDimensions();
    const DataType labelsType = labelsInput->getDataType();
    const bool integerLabels = isAnyOf(labelsType, {DataType::INT8, DataType::INT16, DataType::INT32, DataType::UINT8,
                                                    DataType::UINT16, DataType::UINT32});
    // Per-class labels repeat the predictions' dimensions exactly and may be integer or float:
    // [32, 10] labels of FP32 fit [32, 10] predictions.
    const bool perClassLabels =
        labelDimensions == featureInputDimensions && (integerLabels || isAnyOf(labelsType, {DataType::FP16, DataType::FP32}));
    // Class indices must be integers. For predictions [32, 10], INT32 labels [32, 1] fit; FP32
    // labels [32, 1] fit neither layout, and nor do labels of shape [32].
    const bool classIndexLabels = labelDimensions.size() == 2 && labelDimensions[0] == featureInputDimensions[0] &&
                                  labelDimensions[1] == 1 && integerLabels;
    // Since C is at least 2, both layouts cannot hold at once, so this fails when the labels fit
    // neither.
    VEXA_CHECK(perClassLabels ^ classIndexLabels);
}

#undef VEXA_CHECK_ACCURACY_PLACEMENTS

std::optional<Tensor> BinaryAccuracy::createFeatureOutputTensor() {
    validateBinaryAccuracyInputs();
    return CustomMetric::createFeatureOutputTensor();
}

// The validator runs again on the inputs connected at this point; as it keeps no state, repeating
// it has no side effect.
void BinaryAccuracy::compileImpl() {
    validateBinaryAccuracyInputs();
    CustomMetric::compileImpl();
}

std::optional<Tensor> CategoricalAccuracy::createFeatureOutputTensor() {
    validateCategoricalAccuracyInputs();
    return CustomMetric::createFeatureOutputTensor();
}

// Keep the validator ahead of the base call, so that labels of an unsupported layout are caught
// before CustomMetric compiles for them.
void CategoricalAccuracy::compileImpl() {
    validateCategoricalAccuracyInputs();
    CustomMetric::compileImpl();
}

}  // namespace VexaImplementation
