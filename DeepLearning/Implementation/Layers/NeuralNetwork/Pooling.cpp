// The pooling layer: output geometry, cuDNN descriptors, forward and backward.
#include "DeepLearning/Implementation/Layers/NeuralNetwork/Pooling.h"

#include "Utilities/Common/CudnnStatus.h"
#include "Utilities/Common/ScopedGpu.h"

#include <cudnn.h>

#include <stdexcept>

namespace VexaImplementation {

// Only the limits that need no input are checked here. The window is compared with the input in
// recordInputDimensions, and the padding with the window in compileImpl.
Pooling::Pooling(Type poolingType, uint32_t windowHeight, uint32_t windowWidth, uint32_t verticalStride,
                 uint32_t horizontalStride, uint32_t verticalPadding, uint32_t horizontalPadding)
    : poolingType(poolingType),
      windowHeight(windowHeight),
      windowWidth(windowWidth),
      verticalStride(verticalStride),
      horizontalStride(horizontalStride),
      verticalPadding(verticalPadding),
      horizontalPadding(horizontalPadding) {
    VEXA_CHECK(windowHeight > 0);
    VEXA_CHECK(windowWidth > 0);
    // The strides divide in computeOutputDimensionSize, so zero has to be refused before any
    // geometry is computed.
    VEXA_CHECK(verticalStride > 0);
    VEXA_CHECK(horizontalStride > 0);
    setConnectToBackPropErrorIn(true);
}

// Repeats the work of destroyDescriptors with the non-throwing status check, because an exception
// leaving a destructor would end the process. Handles already released by cleanup are empty and
// are skipped.
Pooling::~Pooling() {
    if (poolingDescriptor.has_value())
        (void)VEXA_CHECK_STATUS_NOTHROW(cudnnDestroyPoolingDescriptor(poolingDescriptor.value()), "Pooling",
                                        "cudnnDestroyPoolingDescriptor");
    for (const std::optional<cudnnTensorDescriptor_t> &descriptor : {inputTensorDescriptor, outputTensorDescriptor}) {
        if (descriptor.has_value())
            (void)VEXA_CHECK_STATUS_NOTHROW(cudnnDestroyTensorDescriptor(descriptor.value()), "Pooling",
                                            "cudnnDestroyTensorDescriptor");
    }
}

// Counts the window positions along one axis. Input 7, window 3, stride 2 and padding 1 give a
// padded size of 9 and (9 - 3) / 2 + 1 = 4. Input 8 also gives 4, since 7 / 2 rounds down to 3,
// and the last padded position is then not covered.
uint32_t Pooling::computeOutputDimensionSize(uint32_t inputSize, uint32_t windowSize, uint32_t stride,
                                             uint32_t padding) {
    const uint32_t paddedSize = inputSize + 2 * padding;
    // Must come before the subtraction below, which is unsigned and would wrap to a huge size for
    // a window larger than the padded input.
    VEXA_CHECK(windowSize <= paddedSize);
    const uint32_t outputSize = (paddedSize - windowSize) / stride + 1;
    VEXA_CHECK(outputSize > 0);
    return outputSize;
}

// Both createFeatureOutputTensor and compileImpl call this, so the recorded sizes follow the
// current feature input whichever of them runs. Callers must have checked that featureInput is
// present, as it is dereferenced at once.
void Pooling::recordInputDimensions() {
    const std::vector<uint64_t> inputDimensions = featureInput->getDimensions();
    VEXA_CHECK(inputDimensions.size() == 4);
    batchSize = static_cast<uint32_t>(inputDimensions[0]);
    numFeatures = static_cast<uint32_t>(inputDimensions[1]);
    inputHeight = static_cast<uint32_t>(inputDimensions[2]);
    inputWidth = static_cast<uint32_t>(inputDimensions[3]);
    VEXA_CHECK(batchSize > 0);
    VEXA_CHECK(numFeatures > 0);
    VEXA_CHECK(inputHeight > 0);
    VEXA_CHECK(inputWidth > 0);
    // Stricter than the check in computeOutputDimensionSize, because padding does not count here.
    // Input 2 with padding 1 and window 3 would fit the padded size of 4 but is refused.
    VEXA_CHECK(inputHeight >= windowHeight);
    VEXA_CHECK(inputWidth >= windowWidth);
    outputHeight = computeOutputDimensionSize(inputHeight, windowHeight, verticalStride, verticalPadding);
    outputWidth = computeOutputDimensionSize(inputWidth, windowWidth, horizontalStride, horizontalPadding);
}

std::optional<Tensor> Pooling::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    recordInputDimensions();
    return Tensor(featureInput->getPlacement(),
                  TensorDescriptor(featureInput->getDataType(), {batchSize, numFeatures, outputHeight, outputWidth}));
}

// Checks geometry and data types first and creates cuDNN objects only afterwards, so a refused
// configuration allocates no descriptors. infer and backProp depend on the three descriptors built
// here.
void Pooling::compileImpl() {
    VEXA_CHECK(featureInput.has_value());
    VEXA_CHECK(featureOutput.has_value());
    recordInputDimensions();
    // With padding smaller than the window, each window covers at least one real element, even at
    // the borders. Average pooling therefore never divides by a count of zero.
    VEXA_CHECK(verticalPadding < windowHeight);
    VEXA_CHECK(horizontalPadding < windowWidth);

    const DataType inputDataType = featureInput->getDataType();
    VEXA_CHECK(featureOutput.value().getDescriptor().getDataType() == inputDataType);
    cudnnDataType_t cudnnDataType;
    switch (inputDataType) {
        case DataType::FP32:
            cudnnDataType = CUDNN_DATA_FLOAT;
            break;
        case DataType::FP16:
            cudnnDataType = CUDNN_DATA_HALF;
            break;
        case DataType::BF16:
            cudnnDataType = CUDNN_DATA_BFLOAT16;
            break;
        default:
            throw std::runtime_error("Pooling supports FP16, FP32, and BF16 tensors with the cuDNN pooling API; got " +
                                     TensorDescriptor::getElementTypeName(inputDataType));
    }
    // cuDNN receives only raw pointers and the descriptors built from the recorded sizes. An
    // output tensor of another shape would be written with the wrong layout, so it has to match
    // exactly.
    const std::vector<uint64_t> outputDimensions = featureOutput->getDimensions();
    VEXA_CHECK(outputDimensions.size() == 4);
    VEXA_CHECK(outputDimensions[0] == (uint32_t)batchSize);
    VEXA_CHECK(outputDimensions[1] == (uint32_t)numFeatures);
    VEXA_CHECK(outputDimensions[2] == (uint32_t)outputHeight);
    VEXA_CHECK(outputDimensions[3] == (uint32_t)outputWidth);

    const ScopedGpu scopedGpu(featureInput->getPlacement().getDeviceNum());
    cudnnStatus_t cudnnStatus;
    cudnnPoolingDescriptor_t pooling;
    cudnnStatus = cudnnCreatePoolingDescriptor(&pooling);
    VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
    // Stored before it is configured, so that the destructor or cleanup still releases the handle
    // if a later step fails.
    poolingDescriptor = pooling;
    // Average pooling leaves padding out of the divisor. A 3x3 window at a corner with padding 1
    // covers 4 real elements and divides by 4, not 9.
    cudnnStatus = cudnnSetPooling2dDescriptor(
        pooling, poolingType == Type::MAX ? CUDNN_POOLING_MAX : CUDNN_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING,
        CUDNN_NOT_PROPAGATE_NAN, (int)windowHeight, (int)windowWidth, (int)verticalPadding, (int)horizontalPadding,
        (int)verticalStride, (int)horizontalStride);
    VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);

    // Pairs each descriptor member with its spatial size so that one loop builds both. Batch size,
    // feature count and element type are the same for input and output, as pooling changes only
    // height and width.
    const struct {
        std::optional<cudnnTensorDescriptor_t> *descriptor;
        uint32_t height;
        uint32_t width;
    } tensors[] = {{&inputTensorDescriptor, inputHeight, inputWidth}, {&outputTensorDescriptor, outputHeight, outputWidth}};
    for (const auto &tensor : tensors) {
        cudnnTensorDescriptor_t descriptor;
        cudnnStatus = cudnnCreateTensorDescriptor(&descriptor);
        VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
        *tensor.descriptor = descriptor;
        cudnnStatus = cudnnSetTensor4dDescriptor(descriptor, CUDNN_TENSOR_NCHW, cudnnDataType, (int)batchSize,
                                                 (int)numFeatures, (int)tensor.height, (int)tensor.width);
        VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
    }
}

// Unlike the destructor, this reports a failed destroy. Descriptors not reached because of such a
// failure keep their handles and can still be released by a later call or by the destructor.
void Pooling::destroyDescriptors() {
    cudnnStatus_t cudnnStatus;
    if (poolingDescriptor.has_value()) {
        cudnnStatus = cudnnDestroyPoolingDescriptor(poolingDescriptor.value());
        // Emptied before the status is checked, so that a failed destroy does not leave a handle
        // that would be destroyed a second time.
        poolingDescriptor.reset();
        VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
    }
    for (std::optional<cudnnTensorDescriptor_t> *descriptor : {&inputTensorDescriptor, &outputTensorDescriptor}) {
        if (!descriptor->has_value())
            continue;
        cudnnStatus = cudnnDestroyTensorDescriptor(descriptor->value());
        descriptor->reset();
        VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
    }
}

void Pooling::cleanup() {
    destroyDescriptors();
    // Without its descriptors the layer can neither run nor skip a new compile.
    Layer::cleanup();
}

// Needs a compiled layer: value() throws when a descriptor is absent. The scale of 1 and the beta
// of 0 make cuDNN overwrite the output instead of blending in its old contents.
void Pooling::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    VEXA_CHECK(inputTensor.has_value());
    VEXA_CHECK(outputTensor.has_value());
    VEXA_CHECK_STATUS(cudnnPoolingForward(stream.getCudnnHandle(), poolingDescriptor.value(), &ALPHA_NO_SCALE,
        inputTensorDescriptor.value(), inputTensor->getMemPtr<void>(), &BETA_CLEAR, outputTensorDescriptor.value(),
        outputTensor->getMemPtr<void>()));
}

void Pooling::backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                       Stream stream) {
    // Pooling has no parameters to train, so when nobody wants the input gradient there is nothing
    // to compute.
    if (!errorOut.has_value())
        return;
    VEXA_CHECK(errorIn.has_value());
    VEXA_CHECK(dataIn.has_value());
    // The backward call also takes the forward output, which is not among the arguments and is
    // read from featureOutput, so that tensor must still hold the result for dataIn. Each error
    // tensor shares the descriptor of its forward counterpart because the shapes are equal. The
    // beta of 0 overwrites errorOut.
    VEXA_CHECK_STATUS(cudnnPoolingBackward(stream.getCudnnHandle(), poolingDescriptor.value(), &ALPHA_NO_SCALE,
        outputTensorDescriptor.value(), featureOutput->getMemPtr<void>(), outputTensorDescriptor.value(),
        errorIn->getMemPtr<void>(), inputTensorDescriptor.value(), dataIn->getMemPtr<void>(), &BETA_CLEAR,
        inputTensorDescriptor.value(), errorOut->getMemPtr<void>()));
}

// Starts from the base class count and adds the feature input and output, scaled to the valid
// examples. Without a feature input there is no batch capacity to scale by, so the base count is
// returned alone.
uint64_t Pooling::logicalByteCountBackward(uint64_t validExampleCount) {
    uint64_t bytes = Layer::logicalByteCountBackward(validExampleCount);
    if (!featureInput.has_value())
        return bytes;
    // Taken from the input but used for both tensors, since the output has the same batch
    // dimension.
    const uint64_t capacity = logicalBatchCapacityFromTensor(featureInput.value());
    for (const std::optional<Tensor> *tensor : {&featureInput, &featureOutput}) {
        if (tensor->has_value())
            bytes = checkedLogicalByteAdd(bytes, logicalTensorBytesForBatch(tensor->value(), validExampleCount, capacity),
                                          "Pooling backward");
    }
    return bytes;
}

}  // namespace VexaImplementation
