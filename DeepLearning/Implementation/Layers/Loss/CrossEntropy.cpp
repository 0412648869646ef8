// Cross entropy: compile-time checks of the connected tensors and the typed launch.
#include "DeepLearning/Implementation/Layers/Loss/CrossEntropy.h"

#include "DeepLearning/Implementation/Layers/Loss/LossKernelTypeDispatch.h"
#include "DeepLearning/Implementation/Layers/Loss/LossTensorChecks.h"
#include "Utilities/Common/ScopedGpu.h"

#include <limits>

namespace VexaImplementation {

namespace {

/// The product of dims[begin, end), every factor positive.
uint64_t productDimensions(const std::vector<uint64_t> &dims, size_t begin, size_t end) {
    // begin == end passes and gives 1, the empty product.
    VEXA_CHECK(begin <= end && end <= dims.size());
    uint64_t product = 1;
    for (size_t i = begin; i < end; ++i) {
        // A zero dimension fails here, so categorical predictions with no rows do not compile.
        VEXA_CHECK(dims[i] > 0);
        product *= dims[i];
    }
    return product;
}

bool isFp16OrFp32(DataType dataType) { return dataType == DataType::FP16 || dataType == DataType::FP32; }

}  // namespace

CrossEntropy::CrossEntropy()
    : Loss(DataType::FP32), crossEntropyLossType(static_cast<CrossEntropyLossType>(unsetLossTypeCode)) {}

CrossEntropy::CrossEntropy(CrossEntropyLossType crossEntropyLossType, DataType lossDataType, bool indexLabels,
                           std::optional<float> lossWeight)
    : Loss(lossDataType), indexLabels(indexLabels), crossEntropyLossType(crossEntropyLossType) {
    this->lossWeight = storedLossWeight(lossWeight);
    // An index label names one class out of several. BINARY instead compares one probability per
    // example with a label of the same shape, so the pair is refused.
    VEXA_CHECK(!(crossEntropyLossType == CrossEntropyLossType::BINARY && indexLabels == true));
    VEXA_CHECK(crossEntropyLossType == CrossEntropyLossType::BINARY ||
               crossEntropyLossType == CrossEntropyLossType::CATEGORICAL);
    if (crossEntropyLossType == CrossEntropyLossType::BINARY)
        this->indexLabels = false;
}

std::string CrossEntropy::getType() {
    return std::string("CrossEntropy ") +
           (crossEntropyLossType == CrossEntropyLossType::BINARY ? "(Binary)" : "(Categorical)");
}

// Removes the trailing class dimension and accepts what is left, with or without a final 1.
// Predictions [2, 5, 10] take labels [2, 5] or [2, 5, 1]; [10] is refused although it also holds
// ten values.
bool CrossEntropy::sparseLabelDimensionsMatchFeaturePrefix(const std::vector<uint64_t> &labelDimensions,
                                                           const std::vector<uint64_t> &featureInputDimensions) {
    // This keeps end() - 1 valid and leaves at least one row dimension in the prefix.
    VEXA_CHECK(featureInputDimensions.size() >= 2);
    const std::vector<uint64_t> prefix(featureInputDimensions.begin(), featureInputDimensions.end() - 1);
    if (labelDimensions == prefix)
        return true;
    std::vector<uint64_t> singletonClass = prefix;
    singletonClass.push_back(1);
    return labelDimensions == singletonClass;
}

// Note [Label checks of an inference-only cross entropy]: infer reads the labels whether or not the
// layer trains, so the label checks run whenever labels are connected; only the gradient checks are
// reserved for a training layer. Without the checks an uninitialised or short labels tensor would be
// read out of bounds by the kernel.
void CrossEntropy::validateLabels(const std::vector<uint64_t> &featureInputDimensions) const {
    VEXA_CHECK(labelsInput.has_value());
    VEXA_CHECK(labelsInput.value().isInitialized());
    VEXA_CHECK(labelsInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    // Comparing the device number is enough here, because compileImpl has already required the
    // predictions to be on a GPU.
    VEXA_CHECK(labelsInput.value().getPlacement().getDeviceNum() == featureInput.value().getPlacement().getDeviceNum());
    const std::vector<uint64_t> labelDimensions = labelsInput.value().getDimensions();
    // Index labels lack the class dimension, while other labels need one value per prediction. The
    // label type is not looked at here: launchWithPredictionsAndLoss resolves it.
    if (indexLabels)
        VEXA_CHECK(sparseLabelDimensionsMatchFeaturePrefix(labelDimensions, featureInputDimensions));
    else
        VEXA_CHECK(featureInputDimensions == labelDimensions);
}

void CrossEntropy::checkKernelElementCount(uint64_t rows, uint64_t classes) {
    uint64_t elementCount = 0;
    // The overflow flag is needed beside the limit: 2^33 rows of 2^31 classes make 2^64, which
    // wraps to 0 and would pass the limit alone. 3 million rows of 2000 classes do not wrap, but
    // their 6 billion elements exceed the limit.
    const bool wraps = __builtin_mul_overflow(rows, classes, &elementCount);
    VEXA_CHECK(!wraps && elementCount <= std::numeric_limits<uint32_t>::max());
}

// Checks the predictions first, because the gradient and label checks dereference featureInput,
// and fixes batchSize and numClasses last. The launch passes those two to the kernel beside bare
// pointers, so nothing after this step compares them with the tensors' dimensions.
void CrossEntropy::compileImpl() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    VEXA_CHECK(featureInput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
    VEXA_CHECK(featureInput.value().getDescriptor().getDataType() == DataType::FP16 ||
               featureInput.value().getDescriptor().getDataType() == DataType::FP32);
    VEXA_CHECK(featureOutput.value().getDescriptor().getDataType() == DataType::FP16 ||
               featureOutput.value().getDescriptor().getDataType() == DataType::FP32);

    const std::vector<uint64_t> featureInputDimensions = featureInput.value().getDimensions();
    if (crossEntropyLossType == CrossEntropyLossType::BINARY) {
        const bool oneDimension = featureInputDimensions.size() == 1;
        const bool twoDimensionsSecondIsSingleton = featureInputDimensions.size() == 2 && featureInputDimensions[1] == 1;
        VEXA_CHECK(oneDimension || twoDimensionsSecondIsSingleton);
    } else {
        VEXA_CHECK(featureInputDimensions.size() >= 2);
        // Predictions of [32, 1] are accepted for BINARY but refused here, so a single probability
        // per example has to be declared as binary.
        VEXA_CHECK(featureInputDimensions.back() > 1);
    }

    if (!isInferenceOnly()) {
        VEXA_CHECK(errorOutput.has_value());
        VEXA_CHECK(errorOutput.value().isInitialized());
        VEXA_CHECK(errorOutput.value().getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU);
        VEXA_CHECK(errorOutput.value().getPlacement().getDeviceNum() == featureInput.value().getPlacement().getDeviceNum());
        // The kernel call carries no type or shape for the gradient, so it must share the
        // descriptor of the predictions.
        VEXA_CHECK(errorOutput.value().getDescriptor() == featureInput.value().getDescriptor());
    }
    // See Note [Label checks of an inference-only cross entropy].
    if (!isInferenceOnly() || labelsInput.has_value())
        validateLabels(featureInputDimensions);

    if (crossEntropyLossType == CrossEntropyLossType::BINARY) {
        // Both accepted shapes, [B] and [B, 1], have one probability per row, so the first
        // dimension alone is the row count.
        VEXA_CHECK(featureInputDimensions[0] <= std::numeric_limits<unsigned int>::max());
        batchSize = static_cast<uint32_t>(featureInputDimensions[0]);
        // There are two outcomes but one stored probability per row, so batchSize times numClasses
        // is twice the number of predictions in this mode. The return below also skips the element
        // count check, which is meant for rows with a real class dimension.
        numClasses = 2;
        return;
    }
    // The leading dimensions are folded into rows: [8, 128, 30000] becomes 1024 rows of 30000
    // classes, or 30.72 million elements.
    const uint64_t effectiveBatchSize = productDimensions(featureInputDimensions, 0, featureInputDimensions.size() - 1);
    VEXA_CHECK(effectiveBatchSize <= std::numeric_limits<unsigned int>::max());
    VEXA_CHECK(featureInputDimensions.back() <= std::numeric_limits<uint32_t>::max());
    // The two limits above do not bound the product: 100000 rows and 50000 classes each fit in 32
    // bits, but their 5 billion elements do not.
    checkKernelElementCount(effectiveBatchSize, featureInputDimensions.back());
    batchSize = static_cast<uint32_t>(effectiveBatchSize);
    numClasses = static_cast<uint32_t>(featureInputDimensions.back());
}

// The stream argument is unnamed because the launch is queued on the layer's own stream member, so
// other work has to be ordered against that one.
void CrossEntropy::infer(std::optional<Tensor> predictions, std::optional<Tensor> elementLoss, Stream) {
    checkElementLossInferArguments(predictions, elementLoss, labelsInput, errorOutput, !isInferenceOnly());
    ScopedGpu scopedGpu(predictions.value().getPlacement().getDeviceNum());
    VEXA_CHECK(compiled);
    const DataType predictionsDataType = predictions.value().getDescriptor().getDataType();
    VEXA_CHECK(isFp16OrFp32(predictionsDataType));
    // This is the first of three type choices. launchWithPredictions picks the loss type and
    // launchWithPredictionsAndLoss the label type, after which the kernel can be instantiated.
    if (predictionsDataType == DataType::FP16)
        launchWithPredictions<__half>();
    else
        launchWithPredictions<float>();
}

template <typename PREDICTION_TYPE>
void CrossEntropy::launchWithPredictions() {
    // The tensors reach the kernel as void pointers, so a template argument that disagreed with
    // the tensor would reinterpret its memory: fp16 data read as fp32 would span twice its bytes.
    VEXA_CHECK(featureInput.value().getDescriptor().getDataType() == floatDataTypeOf<PREDICTION_TYPE>());
    dispatchFloatElementType(featureOutput.value().getDescriptor().getDataType(),
                             [&]<typename LOSS_TYPE>() { launchWithPredictionsAndLoss<PREDICTION_TYPE, LOSS_TYPE>(); });
}

template <typename PREDICTION_TYPE, typename LOSS_TYPE>
void CrossEntropy::launchWithPredictionsAndLoss() {
    void *labels = labelsInput.value().getMemPtr<void>();
    void *predictions = featureInput.value().getMemPtr<void>();
    void *elementLoss = featureOutput.value().getMemPtr<void>();
    const bool computeGradient = !isInferenceOnly();
    // An inference-only layer may have no errorOutput, so the optional is dereferenced only when a
    // gradient is wanted.
    void *gradient = computeGradient ? errorOutput.value().getMemPtr<void>() : nullptr;
    // A layer without a weight launches with 1, which leaves the values unscaled.
    const float weight = lossWeight.value_or(1.0f);
    dispatchLabelElementType(labelsInput.value().getDescriptor().getDataType(), [&]<typename LABEL_TYPE>() {
        launchElementWiseCrossEntropyLoss<LABEL_TYPE, PREDICTION_TYPE, LOSS_TYPE>(
            labels, predictions, elementLoss, gradient, numClasses, batchSize, computeGradient, 1, weight,
            crossEntropyLossType, indexLabels, stream);
    });
}

void CrossEntropy::backProp(std::optional<Tensor>, std::optional<Tensor>, std::optional<Tensor> lossGradient, Stream) {
    checkPredictionGradient(lossGradient);
}

}  // namespace VexaImplementation
