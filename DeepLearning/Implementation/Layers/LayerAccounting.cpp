// What the stamped network asks of a layer around its passes: streams, synchronize events, fan-in
// and fan-out, logical work counts, and the cuDNN descriptor of a dense tensor.
#include "DeepLearning/Implementation/Layers/Layer.h"

#include "Utilities/Common/CudnnStatus.h"

#include <cudnn.h>

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

// Answers bookkeeping questions about a layer without running its passes. The event query walks
// the layer's streams and puts one event on each distinct initialized stream. The fan and byte
// queries work from the connected tensors' dimensions, treating the leading dimension as the
// batch; the byte counts scale each batched tensor to its valid examples and add the results with
// overflow checks. The last part builds a cuDNN descriptor with packed strides, which the caller
// then owns.
std::vector<Stream> Layer::getProcessingStreams() {
    if (!stream.isInitialized())
        return {};
    return {stream};
}

std::vector<Stream> Layer::getSynchronizeStreams() { return {stream}; }

std::vector<Event> Layer::getSynchronizeEvents() {
    std::vector<Event> events;
    // Stream ids already served, shared across the calls below so that a stream listed twice
    // yields a single event.
    std::set<uint64_t> streamIds;
    for (const Stream &candidate : getSynchronizeStreams())
        appendSynchronizeEvent(events, streamIds, candidate);
    return events;
}

void Layer::appendSynchronizeEvent(std::vector<Event> &events, std::set<uint64_t> &streamIds, Stream stream) {
    if (!stream.isInitialized())
        return;
    // The insert reports false for an id that is already present, so a repeated stream adds no
    // second event.
    if (!streamIds.insert(stream.getId()).second)
        return;
    // The host waits on these, so they block instead of spinning.
    events.push_back(stream.putEvent(false, true));
}

std::vector<Stream> Layer::initializedStreams(std::initializer_list<const Stream *> candidates) {
    std::vector<Stream> streams;
    for (const Stream *candidate : candidates)
        if (candidate->isInitialized())
            streams.push_back(*candidate);
    return streams;
}

// Compares each present tensor with the reference only. With an absent reference nothing is
// compared, not even the others among themselves.
void Layer::checkSamePlacement(const std::optional<Tensor> &reference,
                               std::initializer_list<const std::optional<Tensor> *> others) {
    if (!reference.has_value())
        return;
    for (const std::optional<Tensor> *other : others)
        if (other->has_value())
            VEXA_CHECK(other->value().getPlacement() == reference.value().getPlacement());
}

namespace {

uint64_t elementsPerExample(const Tensor &tensor) {
    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    uint64_t product = 1;
    // Starts at 1 to skip the batch axis: {32, 3, 4} gives 12. A tensor of rank 0 or 1 gives the
    // empty product, 1.
    for (size_t i = 1; i < dimensions.size(); ++i)
        product *= dimensions[i];
    return product;
}

}  // namespace

uint64_t Layer::getFanIn() {
    VEXA_CHECK(featureInput.has_value());
    return elementsPerExample(featureInput.value());
}

uint64_t Layer::getFanOut() {
    VEXA_CHECK(featureOutput.has_value());
    uint64_t fanOut = elementsPerExample(featureOutput.value());
    // The next layer can scale the result: an output of {32, 10} gives 10, and a multiplier of 4
    // makes it 40.
    if (nextLayer.has_value())
        fanOut *= nextLayer.value()->getDownStreamFanoutMultiplier();
    return fanOut;
}

uint64_t Layer::logicalBatchCapacityFromTensor(const Tensor &tensor) {
    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    return dimensions.empty() ? 0 : dimensions.front();
}

// Scales a tensor's bytes to the valid examples: 1280 bytes at capacity 32 are 40 per example, so
// 20 valid examples count 800. A capacity of 0 means the batch size is unknown, and the whole
// tensor is counted.
uint64_t Layer::logicalTensorBytesForBatch(const Tensor &tensor, uint64_t validExampleCount, uint64_t batchCapacity) {
    const uint64_t bytes = tensor.getArraySizeInBytes();
    if (batchCapacity == 0)
        return bytes;
    // Zero stands for a full batch. The range test comes before the shape test, so a count above
    // the capacity throws even for a tensor that has no batch axis.
    if (validExampleCount == 0)
        validExampleCount = batchCapacity;
    else if (validExampleCount > batchCapacity)
        throw std::runtime_error("Logical byte accounting valid-example count exceeds stamped batch capacity.");

    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    // A tensor whose leading dimension is not the batch capacity does not shrink with a partial
    // batch, so it counts in full.
    if (dimensions.empty() || dimensions.front() != batchCapacity)
        return bytes;
    if (bytes % batchCapacity != 0)
        throw std::runtime_error("Logical byte accounting tensor bytes are not divisible by stamped batch capacity.");
    const uint64_t perExample = bytes / batchCapacity;
    // Dividing the limit tests the product before it can wrap; the zero test in front keeps an
    // empty tensor from causing a division by zero.
    if (perExample != 0 && validExampleCount > std::numeric_limits<uint64_t>::max() / perExample)
        throw std::runtime_error("Logical byte accounting active tensor byte count overflow.");
    return validExampleCount * perExample;
}

uint64_t Layer::checkedLogicalByteAdd(uint64_t sum, uint64_t addend, const std::string &label) {
    // The subtraction cannot wrap, whereas testing the sum after an unsigned addition would see an
    // already wrapped value.
    if (addend > std::numeric_limits<uint64_t>::max() - sum)
        throw std::runtime_error(label + " logical byte count overflow.");
    return sum + addend;
}

uint64_t Layer::logicalByteCountForward(uint64_t validExampleCount) {
    return logicalByteCountForwardWith(validExampleCount, std::nullopt, "Layer forward");
}

uint64_t Layer::logicalByteCountForwardWith(uint64_t validExampleCount, const std::optional<Tensor> &secondInput,
                                            const std::string &secondInputLabel) {
    // The input defines the batch capacity; the output stands in for a layer without one. With
    // neither connected the count is 0.
    const std::optional<Tensor> &capacityTensor = featureInput.has_value() ? featureInput : featureOutput;
    if (!capacityTensor.has_value())
        return 0;
    const uint64_t capacity = logicalBatchCapacityFromTensor(capacityTensor.value());
    uint64_t bytes = 0;
    for (const std::optional<Tensor> *tensor : {&featureInput, &featureOutput}) {
        if (tensor->has_value())
            bytes = checkedLogicalByteAdd(
                bytes, logicalTensorBytesForBatch(tensor->value(), validExampleCount, capacity), "Layer forward");
    }
    // The second input counts only alongside a feature input, even when the output alone supplied
    // the capacity.
    if (secondInput.has_value() && featureInput.has_value())
        bytes = checkedLogicalByteAdd(bytes, logicalTensorBytesForBatch(secondInput.value(), validExampleCount, capacity),
                                      secondInputLabel);
    return bytes;
}

uint64_t Layer::logicalByteCountBackward(uint64_t validExampleCount) {
    // The feature input is only asked for the capacity here; its bytes are not part of the
    // backward sum.
    const std::optional<Tensor> &capacityTensor =
        featureInput.has_value() ? featureInput : (errorInput.has_value() ? errorInput : errorOutput);
    if (!capacityTensor.has_value())
        return 0;
    const uint64_t capacity = logicalBatchCapacityFromTensor(capacityTensor.value());
    uint64_t bytes = 0;
    for (const std::optional<Tensor> *tensor : {&errorInput, &errorOutput}) {
        if (tensor->has_value())
            bytes = checkedLogicalByteAdd(
                bytes, logicalTensorBytesForBatch(tensor->value(), validExampleCount, capacity), "Layer backward");
    }
    return bytes;
}

namespace {

cudnnDataType_t cudnnDataTypeOf(DataType dataType) {
    switch (dataType) {
        case DataType::FP16:
            return CUDNN_DATA_HALF;
        case DataType::FP32:
            return CUDNN_DATA_FLOAT;
        case DataType::FP64:
            return CUDNN_DATA_DOUBLE;
        case DataType::INT8:
            return CUDNN_DATA_INT8;
        case DataType::INT32:
            return CUDNN_DATA_INT32;
        case DataType::INT64:
            return CUDNN_DATA_INT64;
        case DataType::UINT8:
            return CUDNN_DATA_UINT8;
        case DataType::BF16:
            return CUDNN_DATA_BFLOAT16;
        default:
            VEXA_UNREACHABLE();
    }
}

}  // namespace

cudnnTensorDescriptor_t Layer::createCudnnTensorDescriptor(std::vector<uint64_t> featureInputDimensions,
                                                           DataType dataType) {
    cudnnTensorDescriptor_t descriptor;
    cudnnStatus_t cudnnStatus = cudnnCreateTensorDescriptor(&descriptor);
    VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
    // From here on the descriptor exists, so an exception from any step below must pass through
    // the handler that destroys it.
    try {
        VEXA_CHECK(featureInputDimensions.size() <= CUDNN_DIM_MAX);
        std::vector<int> dimensionsMin4;
        for (size_t i = 0; i < featureInputDimensions.size(); ++i) {
            dimensionsMin4.push_back(static_cast<int>(featureInputDimensions[i]));
            // Comparing the narrowed value with the original catches a dimension that does not fit
            // in an int.
            VEXA_CHECK(dimensionsMin4.back() == (long)featureInputDimensions[i]);
        }
        // Padding goes at the end, so the leading axes keep their positions: {8, 3} becomes {8, 3,
        // 1, 1} with strides {3, 1, 1, 1}.
        while (dimensionsMin4.size() < 4)
            dimensionsMin4.push_back(1);

        // The strides are formed in 64 bits: cuDNN takes 32-bit strides, and a tensor whose outer
        // stride does not fit would otherwise be described with a wrapped (wrong) layout.
        std::vector<int> strides(dimensionsMin4.size());
        int64_t stride = 1;
        // Runs from the innermost axis outwards; the decrement inside the condition lets the
        // unsigned index stop after 0.
        for (size_t i = dimensionsMin4.size(); i-- > 0;) {
            // Tests each stride before it is stored. {2, 65536, 65536, 1} reaches 4294967296 at
            // the outermost axis and throws. The product left after the last axis is never stored,
            // so it is not tested.
            if (stride > std::numeric_limits<int>::max())
                throw std::invalid_argument("Tensor is too large for a cuDNN tensor descriptor: its strides overflow 32-bit integers.");
            strides[i] = static_cast<int>(stride);
            stride *= dimensionsMin4[i];
        }

        cudnnStatus = cudnnSetTensorNdDescriptor(descriptor, cudnnDataTypeOf(dataType),
                                                 static_cast<int>(dimensionsMin4.size()), dimensionsMin4.data(),
                                                 strides.data());
        VEXA_CHECK(cudnnStatus == CUDNN_STATUS_SUCCESS);
    } catch (...) {
        (void)cudnnDestroyTensorDescriptor(descriptor);
        throw;
    }
    return descriptor;
}

}  // namespace VexaImplementation
