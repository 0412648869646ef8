/*
 * Gathers the argument checks that losses share. Each function tests presence first, because the
 * later conditions unwrap the optionals, and then compares placement, dimensions or data type. The
 * checks only inspect the tensors, while storedLossWeight returns the weight in the form a loss
 * keeps.
 */
#include "DeepLearning/Implementation/Layers/Loss/LossTensorChecks.h"

#include "DeepLearning/Implementation/Layers/Loss.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

namespace VexaImplementation {

void checkPredictionsRawLossAndLabelsOnOneGpu(const std::optional<Tensor> &featureInput,
                                              const std::optional<Tensor> &featureOutput,
                                              const std::optional<Tensor> &labelsInput) {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(featureInput.value().isInitialized());
    VEXA_CHECK(featureOutput.value().isInitialized());
    VEXA_CHECK(labelsInput.value().isInitialized());
    VEXA_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(featureOutput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(labelsInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    // Both comparisons are made against the predictions, which puts the raw loss and the labels on
    // the same placement as each other too.
    VEXA_CHECK(featureInput.value().getPlacement() == featureOutput.value().getPlacement());
    VEXA_CHECK(featureInput.value().getPlacement() == labelsInput.value().getPlacement());
}

void checkElementLossInferArguments(const std::optional<Tensor> &predictions, const std::optional<Tensor> &elementLoss,
                                    const std::optional<Tensor> &labelsInput, const std::optional<Tensor> &errorOutput,
                                    bool training) {
    VEXA_CHECK(predictions.has_value());
    VEXA_CHECK(elementLoss.has_value());
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(elementLoss.value().getDescriptor().getDimensions() == predictions.value().getDescriptor().getDimensions());
    // An inference-only loss has no gradient tensor, so a missing one is accepted then.
    if (training)
        VEXA_CHECK(errorOutput.has_value());
}

std::optional<float> storedLossWeight(std::optional<float> lossWeight) {
    if (!lossWeight.has_value())
        return std::nullopt;
    // Validation comes before the comparison with 1, so an invalid weight throws instead of being
    // stored. A weight of 0.5 comes back as 0.5, while 1.0 and an absent weight both come back as
    // nullopt.
    validateLossWeight(lossWeight.value());
    if (lossWeight.value() == 1.0f)
        return std::nullopt;
    return lossWeight;
}

void checkPredictionGradient(const std::optional<Tensor> &lossGradient) {
    VEXA_CHECK(lossGradient.has_value());
    VEXA_CHECK(lossGradient.value().getDataType() == DataType::FP32 || lossGradient.value().getDataType() == DataType::FP16);
}

}  // namespace VexaImplementation
