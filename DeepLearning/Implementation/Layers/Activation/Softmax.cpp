// The softmax layer on cuDNN's legacy softmax.
#include "DeepLearning/Implementation/Layers/Activation/Softmax.h"

#include "Utilities/Common/CudnnStatus.h"

#include <cudnn.h>

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Computes softmax and its gradient with cuDNN on GPU tensors. A single two-dimensional
// descriptor, built after compile from the input's shape and type, describes the input, the output
// and both gradients, so they must share one layout and the layer must be compiled before a pass
// runs. When a later loss computes the gradient, the backward pass only checks its tensors, and
// the error path is rewired to share one tensor instead.
void validateSoftmaxInputType(DataType dataType) {
    switch (dataType) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::BF16:
            return;
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
            throw std::invalid_argument("Softmax does not accept FP8 input tensors. Cast to FP16, BF16, or FP32 before Softmax.");
        default:
            throw std::invalid_argument("Softmax supports FP16, BF16, and FP32 input tensors.");
    }
}

/// {rows, classes}: the last dimension against the product of all others.
std::vector<uint64_t> flattenLastDimensionForSoftmax(const std::vector<uint64_t> &dims) {
    VEXA_CHECK(dims.size() >= 2);
    const uint64_t classes = dims.back();
    VEXA_CHECK(classes > 0);
    uint64_t rows = 1;
    // Folds every dimension but the last: {2, 3, 5} becomes {6, 5}. A zero dimension fails the
    // check, so neither count can be 0.
    for (size_t i = 0; i + 1 < dims.size(); ++i) {
        VEXA_CHECK(dims[i] > 0);
        rows *= dims[i];
    }
    return {rows, classes};
}

}  // namespace

// Covers a layer destroyed without cleanup. The status goes through the non-throwing check because
// an exception leaving a destructor would end the program.
Softmax::~Softmax() {
    if (descriptor != nullptr)
        (void)VEXA_CHECK_STATUS_NOTHROW(cudnnDestroyTensorDescriptor(descriptor), "Softmax",
                                        "cudnnDestroyTensorDescriptor(descriptor)");
}

std::optional<Tensor> Softmax::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureInput.value().getDescriptor().getDimensions().size() >= 2);
    VEXA_CHECK(featureInput.value().getDescriptor().getDimensions().back() > 0);
    validateSoftmaxInputType(featureInput->getDataType());
    return featureInput->clone();
}

void Softmax::postCompile() {
    validateSoftmaxInputType(featureInput.value().getDataType());
    const std::vector<uint64_t> rowsAndClasses = flattenLastDimensionForSoftmax(featureInput->getDimensions());
    descriptor = createCudnnTensorDescriptor(rowsAndClasses, featureInput->getDataType());
    routeErrorPathAroundExternalBackward();
    Activation::postCompile();
}

void Softmax::routeErrorPathAroundExternalBackward() {
    // The first call ends with both errors equal, so a second call, from compile after stamping,
    // returns here.
    if (!backwardComputedExternally || errorOutput == errorInput)
        return;
    // This must run before errorOutput is overwritten below: the previous layer needs the old
    // tensor to know which error input to swap.
    if (errorInput.has_value() && errorOutput.has_value() && previousLayer.has_value())
        previousLayer.value()->replaceErrorInput(errorOutput, errorInput);
    errorOutput = errorInput;
}

void Softmax::cleanup() {
    if (compiled) {
        const cudnnStatus_t cudnnStatus = cudnnDestroyTensorDescriptor(descriptor);
        VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
        // A null pointer keeps the destructor from destroying the same descriptor again.
        descriptor = nullptr;
        compiled = false;
    }
    // A later forward must not run on the released descriptor.
    running = false;
}

void Softmax::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    VEXA_CHECK(inputTensor.has_value());
    VEXA_CHECK(outputTensor.has_value());
    const TensorPlacement placement = inputTensor->getPlacement();
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    // Alpha 1 and beta 0 write the plain result over whatever the output held. Channel mode
    // normalizes along the descriptor's second dimension, the classes.
    VEXA_CHECK_STATUS(cudnnSoftmaxForward(stream.getCudnnHandle(), CUDNN_SOFTMAX_ACCURATE, CUDNN_SOFTMAX_MODE_CHANNEL,
        &ALPHA_NO_SCALE, descriptor, inputTensor->getMemPtr<void>(), &BETA_CLEAR, descriptor,
        outputTensor->getMemPtr<void>()));
}

void Softmax::backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                       Stream stream) {
    VEXA_CHECK(dataIn.has_value());
    VEXA_CHECK(errorIn.has_value());
    VEXA_CHECK(errorOut.has_value());
    VEXA_CHECK(featureOutput.has_value());
    const TensorPlacement placement = errorOut->getPlacement();
    VEXA_CHECK(placement.getMemDevice() == TensorPlacement::MemDevices::GPU);
    // The checks above apply in external mode too, so the caller must still pass all three
    // tensors.
    if (backwardComputedExternally)
        return;
    // The gradient is derived from the forward output, not the input, so featureOutput must still
    // hold this pass's result. For outputs {0.5, 0.5} and incoming error {1, 0} it is {0.25,
    // -0.25}.
    VEXA_CHECK_STATUS(cudnnSoftmaxBackward(stream.getCudnnHandle(), CUDNN_SOFTMAX_ACCURATE,
        CUDNN_SOFTMAX_MODE_CHANNEL, &ALPHA_NO_SCALE, descriptor, featureOutput->getMemPtr<void>(), descriptor,
        errorIn->getMemPtr<void>(), &BETA_CLEAR, descriptor, errorOut->getMemPtr<void>()));
}

}  // namespace VexaImplementation
