// The box overlap loss: shape and type checks and the typed launch.
#include "DeepLearning/Implementation/Layers/Loss/BoxIouLoss.h"

#include "DeepLearning/Implementation/Layers/Loss/LossKernelTypeDispatch.h"
#include "DeepLearning/Implementation/Layers/Loss/LossTensorChecks.h"
#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// The last dimension holds the four coordinates of a box, so [8, 4] is eight single boxes and [8,
// 100, 4] is a hundred boxes for each of eight batch elements. createFeatureOutputTensor and
// compileImpl call this before they index the dimensions, which is what makes dimensions[0] and
// dimensions[1] valid there.
void validatePhysicalBoxDims(const std::vector<uint64_t> &dimensions, const std::string &name) {
    // The rank is tested first, so && stops before an index past the end of a shorter vector.
    const bool flat = dimensions.size() == 2 && dimensions[1] == 4;
    const bool perBatchElement = dimensions.size() == 3 && dimensions[2] == 4;
    if (!flat && !perBatchElement)
        throw std::runtime_error("BoxIouLoss " + name + " must have physical dimensions [batch, 4] or [batch, boxes, 4].");
}

// compileImpl runs this on predictions and labels separately, so their types may differ, for
// example fp16 predictions against fp32 labels.
void validateBoxDType(const std::string &name, DataType dataType) {
    if (dataType != DataType::FP16 && dataType != DataType::FP32)
        throw std::runtime_error("Unsupported BoxIouLoss " + name + " dtype: " + TensorDescriptor::getElementTypeName(dataType));
}

}  // namespace

BoxIouLoss::BoxIouLoss(Kind kind, DataType lossDataType, float eps, std::optional<float> lossWeight)
    : Loss(lossDataType), kind(kind), eps(eps) {
    // The parameter hides the member of the same name, so without this-> the result would never
    // reach the member that launchKernel reads.
    this->lossWeight = storedLossWeight(lossWeight);
}

// Drops the coordinate dimension: [8, 4] gives [8, 1] and [8, 100, 4] gives [8, 100]. A flat batch
// still gets a second dimension, so compileImpl can demand two dimensions in both cases.
std::optional<Tensor> BoxIouLoss::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    const std::vector<uint64_t> dimensions = featureInput->getDimensions();
    validatePhysicalBoxDims(dimensions, "predictions");
    const std::vector<uint64_t> rawLossDimensions = {dimensions[0], dimensions.size() == 2 ? 1 : dimensions[1]};
    return Tensor(featureInput->getPlacement(), TensorDescriptor(lossDataType, rawLossDimensions));
}

void BoxIouLoss::compileImpl() {
    checkPredictionsRawLossAndLabelsOnOneGpu(featureInput, featureOutput, labelsInput);
    const TensorDescriptor predictionsDescriptor = featureInput->getDescriptor();
    const TensorDescriptor labelsDescriptor = labelsInput->getDescriptor();
    validateBoxDType("predictions", predictionsDescriptor.getDataType());
    validateBoxDType("labels", labelsDescriptor.getDataType());
    const std::vector<uint64_t> dimensions = predictionsDescriptor.getDimensions();
    validatePhysicalBoxDims(dimensions, "predictions");
    // The shapes must agree exactly: labels of [8, 1, 4] are refused against predictions of [8,
    // 4], although both hold eight boxes.
    VEXA_CHECK(predictionsDescriptor.getDimensions() == labelsDescriptor.getDimensions());
    VEXA_CHECK(lossDataType == DataType::FP16 || lossDataType == DataType::FP32);
    VEXA_CHECK(featureOutput.value().getDescriptor().getDataType() == lossDataType);
    VEXA_CHECK(eps > 0.0f);

    // The kernel counts boxes in 32 bits: a larger batch would wrap and leave boxes unwritten.
    const uint64_t boxCount = dimensions[0] * (dimensions.size() == 2 ? 1 : dimensions[1]);
    // 70000 batch elements of 70000 boxes make 4.9 billion, above the limit of 4294967295, and
    // fail here before the casts below narrow the counts.
    VEXA_CHECK(boxCount <= std::numeric_limits<uint32_t>::max());
    batchSize = static_cast<uint32_t>(dimensions[0]);
    boxesPerBatchElement = dimensions.size() == 2 ? 1 : static_cast<uint32_t>(dimensions[1]);
    numBoxes = static_cast<uint32_t>(boxCount);
    const std::vector<uint64_t> outputDims = featureOutput->getDimensions();
    // The kernel is given a box count but no output shape, so these checks are what ties the
    // output to one slot per box.
    VEXA_CHECK(outputDims.size() == 2);
    VEXA_CHECK(outputDims[0] == batchSize);
    VEXA_CHECK(outputDims[1] == boxesPerBatchElement);
    if (!isInferenceOnly()) {
        VEXA_CHECK(errorOutput.has_value());
        VEXA_CHECK(errorOutput.value().isInitialized());
        VEXA_CHECK(errorOutput.value().getPlacement() == featureInput.value().getPlacement());
        // The launch takes the gradient as a bare pointer and has no template argument for its
        // type, so its type and shape must be those of the predictions.
        VEXA_CHECK(errorOutput.value().getDescriptor() == featureInput.value().getDescriptor());
    }
}

void BoxIouLoss::infer(std::optional<Tensor> predictions, std::optional<Tensor> loss, Stream inferStream) {
    VEXA_CHECK(predictions.has_value());
    VEXA_CHECK(loss.has_value());
    VEXA_CHECK(labelsInput.has_value());
    // launchKernel reads the member tensors and not these arguments, so the arguments must equal
    // the tensors checked at compile.
    VEXA_CHECK(predictions.value() == featureInput.value());
    VEXA_CHECK(loss.value() == featureOutput.value());
    launchKernel(!isInferenceOnly(), inferStream);
}

void BoxIouLoss::launchKernel(bool computeGradient, Stream launchStream) {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(labelsInput.has_value());
    void *gradient = nullptr;
    if (computeGradient) {
        VEXA_CHECK(errorOutput.has_value());
        gradient = errorOutput->getMemPtr<void>();
    }
    ScopedGpu scopedGpu(featureInput->getPlacement().getDeviceNum());
    // Three nested dispatches turn the runtime types into template arguments. With fp16 or fp32
    // for each tensor, that selects one of eight instantiations.
    dispatchFloatElementType(labelsInput->getDataType(), [&]<typename LABEL_TYPE>() {
        dispatchFloatElementType(featureInput->getDataType(), [&]<typename PREDICTION_TYPE>() {
            dispatchFloatElementType(featureOutput->getDataType(), [&]<typename LOSS_TYPE>() {
                launchBoxIouLoss<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>(
                    labelsInput->getMemPtr<void>(), featureInput->getMemPtr<void>(), featureOutput->getMemPtr<void>(),
                    gradient, numBoxes, kind, eps, computeGradient, 1.0f, lossWeight, launchStream);
            });
        });
    });
}

}  // namespace VexaImplementation
