// The percentage-error loss: compile-time checks and the typed launch.
#include "DeepLearning/Implementation/Layers/Loss/MeanAbsolutePercentageError.h"

#include "DeepLearning/Implementation/Layers/Loss/LossKernelTypeDispatch.h"
#include "DeepLearning/Implementation/Layers/Loss/LossTensorChecks.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Loss/ElementWiseLosses.h"

#include <limits>

namespace VexaImplementation {

MeanAbsolutePercentageError::MeanAbsolutePercentageError(DataType lossDataType, float epsilon, float maxPercentage)
    : Loss(lossDataType), epsilon(epsilon), maxPercentage(maxPercentage) {}

// Besides checking the connected tensors, this derives batchSize and predictionsPerExample, which
// infer passes to the kernel unchanged. It therefore has to run before the first infer.
void MeanAbsolutePercentageError::compileImpl() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    const std::vector<uint64_t> featureInputDimensions = featureInput->getDimensions();
    VEXA_CHECK(featureInputDimensions.size() >= 2);
    if (!isInferenceOnly()) {
        VEXA_CHECK(errorOutput.has_value());
        VEXA_CHECK(errorOutput.value().isInitialized());
        VEXA_CHECK(errorOutput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
        VEXA_CHECK(errorOutput.value().getPlacement().getDeviceNum() == featureInput.value().getPlacement().getDeviceNum());
        // backProp accepts the same two gradient types when it checks the tensor later.
        VEXA_CHECK(errorOutput.value().getDescriptor().getDataType() == DataType::FP16 ||
                   errorOutput.value().getDescriptor().getDataType() == DataType::FP32);
    }
    // infer reads the labels whether or not the layer trains, so they are checked whenever they are
    // connected (see Note [Label checks of an inference-only cross entropy]).
    if (!isInferenceOnly() || labelsInput.has_value()) {
        VEXA_CHECK(labelsInput.has_value());
        VEXA_CHECK(labelsInput.value().isInitialized());
        VEXA_CHECK(labelsInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
        VEXA_CHECK(labelsInput.value().getPlacement().getDeviceNum() == featureInput.value().getPlacement().getDeviceNum());
        const std::vector<uint64_t> labelDimensions = labelsInput->getDimensions();
        // Each prediction element has its own label, so the full dimensions must agree: [32, 10]
        // predictions take [32, 10] labels, and [32] is refused.
        VEXA_CHECK(featureInputDimensions == labelDimensions);
    }
    // The batch size is a divisor below, so zero is ruled out first.
    VEXA_CHECK(featureInputDimensions[0] > 0);
    VEXA_CHECK(featureInputDimensions[0] <= std::numeric_limits<uint32_t>::max());
    batchSize = static_cast<uint32_t>(featureInputDimensions[0]);
    const uint64_t totalElements = featureInput->getTotalNumElements();
    VEXA_CHECK(totalElements % batchSize == 0);
    // All axes after the first are flattened into one count: [32, 4, 10] has 1280 elements, which
    // gives 40 per example.
    const uint64_t perExample = totalElements / batchSize;
    VEXA_CHECK(perExample > 0);
    VEXA_CHECK(perExample <= std::numeric_limits<uint32_t>::max());
    // Limits on the two factors do not bound their product. A [70000, 70000] input passes both
    // earlier checks but has 4,900,000,000 elements, more than 32 bits can count, and stops here.
    VEXA_CHECK(totalElements <= std::numeric_limits<uint32_t>::max());
    predictionsPerExample = static_cast<uint32_t>(perExample);
}

void MeanAbsolutePercentageError::infer(std::optional<Tensor> predictions, std::optional<Tensor> elementLoss, Stream) {
    checkElementLossInferArguments(predictions, elementLoss, labelsInput, errorOutput, !isInferenceOnly());
    // Held until infer returns, so the kernel launch below happens within its scope.
    ScopedGpu scopedGpu(predictions.value().getPlacement().getDeviceNum());
    VEXA_CHECK(compiled);
    VEXA_CHECK(predictions.value().getDescriptor().getDataType() == DataType::FP16 ||
               predictions.value().getDescriptor().getDataType() == DataType::FP32);
    // The pointers are untyped because the element types are known only at run time; the dispatch
    // below supplies them as template arguments.
    void *labels = labelsInput->getMemPtr<void>();
    void *predictionValues = featureInput->getMemPtr<void>();
    void *loss = featureOutput->getMemPtr<void>();
    const bool computeGradient = !isInferenceOnly();
    // Without training the kernel gets a null gradient together with computeGradient set to false,
    // and the two must stay in agreement.
    void *gradient = computeGradient ? errorOutput->getMemPtr<void>() : nullptr;
    // Three nested dispatches turn the run-time types into template arguments, two choices each
    // for predictions and loss and six for labels, so 24 launches are instantiated. FP16
    // predictions, an FP32 loss and UINT8 labels select <uint8_t, __half, float>; the label type
    // comes first although it is resolved last.
    dispatchFloatElementType(featureInput->getDataType(), [&]<typename PREDICTION_TYPE>() {
        dispatchFloatElementType(featureOutput->getDataType(), [&]<typename LOSS_TYPE>() {
            dispatchLabelElementType(labelsInput->getDataType(), [&]<typename LABEL_TYPE>() {
                launchMeanAbsolutePercentageError<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>(
                    labels, predictionValues, loss, gradient, predictionsPerExample, batchSize, computeGradient, stream,
                    epsilon, maxPercentage);
            });
        });
    });
}

// The launch in infer has already written the gradient along with the loss, so no work is enqueued
// here.
void MeanAbsolutePercentageError::backProp(std::optional<Tensor>, std::optional<Tensor>,
                                           std::optional<Tensor> lossGradient, Stream) {
    checkPredictionGradient(lossGradient);
}

}  // namespace VexaImplementation
