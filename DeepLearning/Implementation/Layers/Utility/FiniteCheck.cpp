// The finite-check layer; see Note [Finite check].
#include "DeepLearning/Implementation/Layers/Utility/FiniteCheck.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"

#include <cuda_runtime_api.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace VexaImplementation {

namespace {

/// Serialises the report lines of every finite-check layer.
std::mutex finiteCheckReportMutex;

// checkCpuTensor stores these values as sample kinds, and kindText turns the numbers back into
// words.
enum NonFiniteKind : uint32_t { FINITE = 0, NOT_A_NUMBER = 1, POSITIVE_INFINITY = 2, NEGATIVE_INFINITY = 3 };

// Decides which tensors are scanned. Integers and booleans cannot hold NaN or infinity, so they
// are skipped without an error. A type in neither group reaches the unreachable trap, so a new
// data type has to be sorted into one of them.
bool isCheckedType(DataType dataType) {
    switch (dataType) {
        case DataType::FP16:
        case DataType::FP32:
        case DataType::FP64:
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
        case DataType::BF16:
            return true;
        case DataType::INT8:
        case DataType::INT16:
        case DataType::INT32:
        case DataType::INT64:
        case DataType::UINT8:
        case DataType::UINT16:
        case DataType::UINT32:
        case DataType::UINT64:
        case DataType::BOOLEAN:
            return false;
        default:
            VEXA_UNREACHABLE();
    }
}

/// The kind of a value whose exponent field is all ones (`exponentMask` set) in `bits`.
NonFiniteKind classifyByExponent(uint64_t bits, uint64_t exponentMask, uint64_t mantissaMask, uint64_t signMask) {
    // With the FP16 masks, 0x3C00 is finite, 0x7C00 is positive infinity, 0xFC00 is negative
    // infinity and 0x7C01 is a NaN. The mantissa is tested before the sign, so the sign of a NaN
    // plays no part.
    if ((bits & exponentMask) != exponentMask)
        return FINITE;
    if ((bits & mantissaMask) != 0)
        return NOT_A_NUMBER;
    return (bits & signMask) != 0 ? NEGATIVE_INFINITY : POSITIVE_INFINITY;
}

// Copies one element out of raw storage with memcpy, which avoids alignment and aliasing trouble
// on the byte pointer. FP32 and FP64 then use the standard library's tests, while the narrower
// formats are judged by their bit patterns.
NonFiniteKind classify(const uint8_t *data, DataType dataType, uint64_t index) {
    switch (dataType) {
        case DataType::FP32: {
            float value;
            std::memcpy(&value, data + 4 * index, 4);
            return std::isnan(value) ? NOT_A_NUMBER : std::isinf(value) ? (value > 0 ? POSITIVE_INFINITY : NEGATIVE_INFINITY) : FINITE;
        }
        case DataType::FP64: {
            double value;
            std::memcpy(&value, data + 8 * index, 8);
            return std::isnan(value) ? NOT_A_NUMBER : std::isinf(value) ? (value > 0 ? POSITIVE_INFINITY : NEGATIVE_INFINITY) : FINITE;
        }
        case DataType::FP16: {
            uint16_t bits;
            std::memcpy(&bits, data + 2 * index, 2);
            return classifyByExponent(bits, 0x7C00, 0x03FF, 0x8000);
        }
        case DataType::BF16: {
            uint16_t bits;
            std::memcpy(&bits, data + 2 * index, 2);
            return classifyByExponent(bits, 0x7F80, 0x007F, 0x8000);
        }
        case DataType::FP8_E5M2:
            // One-byte elements need no copy, since the index is also the byte offset. Here 0x7C
            // is an infinity and 0x7D to 0x7F are NaNs.
            return classifyByExponent(data[index], 0x7C, 0x03, 0x80);
        case DataType::FP8_E4M3:
            // No infinities; S.1111.111 is the NaN.
            return (data[index] & 0x7F) == 0x7F ? NOT_A_NUMBER : FINITE;
        default:
            throw std::invalid_argument("FiniteCheck CPU scan only accepts floating-point tensor storage types.");
    }
}

std::string listText(const std::vector<uint64_t> &values) {
    std::string text = "[";
    for (size_t i = 0; i < values.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    return text + "]";
}

// Takes a plain number because samples are read back from a result struct; a number outside the
// enum prints as unknown instead of breaking the report.
const char *kindText(uint32_t kind) {
    switch (kind) {
        case NOT_A_NUMBER:
            return "NaN";
        case POSITIVE_INFINITY:
            return "+Inf";
        case NEGATIVE_INFINITY:
            return "-Inf";
        default:
            return "unknown";
    }
}

const char *const kCaptureRefusal =
    "FiniteCheck cannot execute during CUDA graph capture. Disable graph capture while using diagnostic FiniteCheck "
    "layers.";

}  // namespace

FiniteCheck::FiniteCheck(std::string tensorLabel, uint64_t apiTensorId, uint64_t originalApiTensorId, bool checkForward,
                         bool checkBackward, bool failOnNonFinite, uint32_t maxReportedIndices, bool enabled,
                         std::optional<RaggedConfiguration> raggedConfiguration)
    : tensorLabel(std::move(tensorLabel)), apiTensorId(apiTensorId), originalApiTensorId(originalApiTensorId),
      checkForward(checkForward), enabled(enabled), checkBackward(checkBackward), failOnNonFinite(failOnNonFinite),
      maxReportedIndices(maxReportedIndices), raggedConfiguration(raggedConfiguration) {
    if (!checkForward && !checkBackward)
        throw std::invalid_argument("FiniteCheck must check forward, backward, or both.");
    // The CPU scan writes one sample slot per reported index up to this number, so the limit must
    // hold before any scan runs.
    if (maxReportedIndices > FINITE_CHECK_MAX_REPORTED_INDICES)
        throw std::invalid_argument("FiniteCheck maxReportedIndices exceeds the supported maximum of " +
                                    std::to_string(FINITE_CHECK_MAX_REPORTED_INDICES) + ".");
    if (raggedConfiguration.has_value()) {
        const RaggedConfiguration &c = *raggedConfiguration;
        if (c.batchSize == 0 || c.maxTotalValues == 0 || c.elementsPerValue == 0 ||
            (c.offsetsDataType != DataType::UINT32 && c.offsetsDataType != DataType::UINT64))
            throw std::invalid_argument("Ragged FiniteCheck configuration is invalid.");
        // validateRaggedInputs and checkRaggedTensor compute the same product with a plain
        // multiplication and rely on this test having passed.
        uint64_t capacity = 0;
        if (__builtin_mul_overflow(c.maxTotalValues, c.elementsPerValue, &capacity))
            throw std::overflow_error("Ragged FiniteCheck packed element capacity overflows uint64_t.");
    }
}

FiniteCheck::~FiniteCheck() {
    // The device buffer is the only thing that calls for cleanup here. cleanup() sets the pointer
    // to null, so a layer that was already cleaned up returns at once.
    if (gpuResult == nullptr)
        return;
    try {
        cleanup();
    } catch (...) {
        // A destructor reports nothing further: cleanup() is the place where a failed free surfaces.
    }
}

std::optional<Tensor> FiniteCheck::createFeatureOutputTensor() {
    VEXA_CHECK(featureInput.has_value());
    // The output is the input tensor itself, so activations pass through without a copy and
    // infer() has nothing to write.
    return featureInput;
}

// Without a ragged configuration only port 0 exists. With one, port 0 takes the packed values
// through the base class and port 1 takes the partition carrier. They may connect in either order:
// whichever comes second triggers the validation of the pair.
std::optional<Tensor> FiniteCheck::connectToPreviousLayer(Layer *previousLayer, std::optional<Tensor> input,
                                                          Stream stream, bool backPropagateError, int connectionType) {
    if (!raggedConfiguration.has_value()) {
        VEXA_CHECK(connectionType == 0);
        return Layer::connectToPreviousLayer(previousLayer, input, stream, backPropagateError, 0);
    }
    if (connectionType == 0) {
        std::optional<Tensor> errorOut = Layer::connectToPreviousLayer(previousLayer, input, stream, backPropagateError, 0);
        if (rowPartitionInput.has_value())
            validateRaggedInputs();
        return errorOut;
    }
    if (connectionType != 1)
        throw std::runtime_error("Ragged FiniteCheck received an unknown physical input port.");
    VEXA_CHECK(!compiled);
    VEXA_CHECK(previousLayer != nullptr);
    VEXA_CHECK(input.has_value());
    VEXA_CHECK(!rowPartitionInput.has_value());
    // The carrier is only recorded, together with its stream, which forward() later waits on. The
    // nullopt returned below means that this port hands back no error tensor.
    rowPartitionInput = input;
    partitionStream = stream;
    if (featureInput.has_value())
        validateRaggedInputs();
    return std::nullopt;
}

void FiniteCheck::connectToNextLayer(Layer *nextLayer, int driverConnectionType, int loaderConnectionType) {
    Layer::connectToNextLayer(nextLayer, driverConnectionType, loaderConnectionType);
    // Fusing comes after the base class has made the connection, so that it sees the error input
    // which the connection may bring.
    fuseBackwardAlias();
}

// Makes the incoming and the outgoing gradient one tensor, so that backProp has nothing to copy.
// It does nothing until both exist.
void FiniteCheck::fuseBackwardAlias() {
    if (!errorInput.has_value() || !errorOutput.has_value())
        return;
    VEXA_CHECK(errorInput->getDescriptor() == errorOutput->getDescriptor());
    // The previous layer must be told before errorOutput is overwritten, because the old tensor
    // identifies what is to be replaced.
    if (previousLayer.has_value())
        previousLayer.value()->replaceErrorInput(errorOutput, errorInput);
    errorOutput = errorInput;
}

void FiniteCheck::validateRaggedInputs() const {
    VEXA_CHECK(raggedConfiguration.has_value());
    VEXA_CHECK(featureInput.has_value() && rowPartitionInput.has_value());
    VEXA_CHECK(featureInput->isInitialized());
    const RaggedConfiguration &c = *raggedConfiguration;
    // The values tensor is sized for the full capacity, not for the active count: 100 values of 4
    // elements need exactly 400 elements, however many are in use.
    if (featureInput->getTotalNumElements() != c.maxTotalValues * c.elementsPerValue)
        throw std::runtime_error("Ragged FiniteCheck values input does not match its configured packed capacity.");
    const Tensor &carrier = *rowPartitionInput;
    // The GPU scan receives only the carrier's raw pointer and the configured type, so a different
    // shape, type or offset would make it read a wrong count.
    if (carrier.getDimensions() != std::vector<uint64_t>{1} || carrier.getDataType() != c.offsetsDataType ||
        !carrier.isDenseContiguous() || carrier.getStorageElementOffset() != 0)
        throw std::runtime_error(
            "Ragged FiniteCheck partition carrier must be the managed [1] active-count tensor with the canonical "
            "partition dtype.");
    if (carrier.getPlacement() != featureInput->getPlacement())
        throw std::runtime_error("Ragged FiniteCheck values and active count must have the same placement.");
}

void FiniteCheck::compileImpl() {
    VEXA_CHECK(featureInput.has_value());
    // This runs before the enabled test, so wrongly wired ragged inputs fail at compile time even
    // when the check is switched off.
    if (raggedConfiguration.has_value())
        validateRaggedInputs();
    if (!enabled)
        return;
    // Only a GPU scan needs a result buffer on the device; a CPU scan fills a host struct. The
    // type test matches the one in checkTensor, so types that are never scanned allocate nothing.
    if (isCheckedType(featureInput->getDataType()) &&
        featureInput->getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU) {
        ScopedGpu gpu(featureInput->getPlacement().getDeviceNum());
        VEXA_CHECK_STATUS(cudaMalloc(reinterpret_cast<void **>(&gpuResult), sizeof(FiniteCheckResult)));
    }
}

void FiniteCheck::cleanup() {
    if (gpuResult != nullptr) {
        // The buffer was allocated on the feature input's device, so that device is used for the
        // free. The stream's device is the fallback when the input is gone or not on a GPU.
        const int gpuNum = featureInput.has_value() && featureInput->getPlacement().getMemDevice() ==
                                                             TensorPlacement::MemDevices::GPU
                               ? featureInput->getPlacement().getDeviceNum()
                               : stream.getGpuNum();
        ScopedGpu gpu(gpuNum);
        FiniteCheckResult *result = gpuResult;
        // The pointer is cleared before the free, so if the status check throws, the destructor
        // finds null and does not free the buffer a second time.
        gpuResult = nullptr;
        VEXA_CHECK_STATUS(cudaFree(result));
    }
    resetRaggedForwardArrivalState();
    partitionEvent = Event();
    Layer::cleanup();
}

// Forgets a ragged pass of which only one input has arrived. The flags and the remembered
// arguments are cleared together, because forward() takes a set pendingRaggedValidationPass to
// mean that the pass has already begun.
void FiniteCheck::resetRaggedForwardArrivalState() {
    raggedValuesArrived = false;
    raggedPartitionArrived = false;
    pendingRaggedValidationPass.reset();
    pendingRaggedBatchSize.reset();
}

// In ragged mode each pass calls this twice, once per input and in either order. The first arrival
// only records its arguments; the second runs the base class forward once, with the values tensor.
void FiniteCheck::forward(std::optional<Tensor> arrivingInput, bool validationPass, uint32_t batchSize) {
    if (!raggedConfiguration.has_value()) {
        Layer::forward(arrivingInput, validationPass, batchSize);
        return;
    }
    VEXA_CHECK(arrivingInput.has_value() && featureInput.has_value() && rowPartitionInput.has_value());
    const bool isValues = arrivingInput.value() == featureInput.value();
    const bool isPartition = arrivingInput.value() == rowPartitionInput.value();
    VEXA_CHECK(isValues || isPartition);
    // A disabled layer never reads the active count, so the values go on at once and the
    // partition's arrival is ignored.
    if (!enabled) {
        if (isValues)
            Layer::forward(featureInput, validationPass, batchSize);
        return;
    }
    if (pendingRaggedValidationPass.has_value()) {
        // Both arrivals must belong to the same kind of pass with the same batch size; a mismatch
        // would pair values with a foreign partition.
        VEXA_CHECK(pendingRaggedValidationPass == validationPass);
        VEXA_CHECK(pendingRaggedBatchSize == batchSize);
    } else {
        pendingRaggedValidationPass = validationPass;
        pendingRaggedBatchSize = batchSize;
    }
    (isValues ? raggedValuesArrived : raggedPartitionArrived) = true;
    if (!raggedValuesArrived || !raggedPartitionArrived)
        return;
    // The arguments are copied out because the reset clears them. The reset comes before the base
    // class forward, so an exception from there does not leave arrival flags set for the next
    // pass.
    const bool pendingValidation = *pendingRaggedValidationPass;
    const uint32_t pendingBatchSize = *pendingRaggedBatchSize;
    resetRaggedForwardArrivalState();
    // The scan reads the active count, and the partition's arrival on the host does not mean that
    // its device work is done, so the values stream waits for the partition stream first.
    stream.waitFor(partitionStream, partitionEvent);
    Layer::forward(featureInput, pendingValidation, pendingBatchSize);
}

void FiniteCheck::infer(std::optional<Tensor> inputTensor, std::optional<Tensor> outputTensor, Stream stream) {
    (void)outputTensor;
    if (!enabled || !checkForward || !inputTensor.has_value())
        return;
    if (raggedConfiguration.has_value())
        checkRaggedTensor(*inputTensor, "forward", "activation", stream);
    else
        checkTensor(*inputTensor, "forward", "activation", stream);
}

// Checks the gradient that comes in from the next layer. errorOut is left alone, since
// fuseBackwardAlias makes it the same tensor as errorIn.
void FiniteCheck::backProp(std::optional<Tensor> dataIn, std::optional<Tensor> errorIn, std::optional<Tensor> errorOut,
                           Stream stream) {
    (void)dataIn;
    (void)errorOut;
    if (!enabled || !checkBackward || !errorIn.has_value())
        return;
    if (raggedConfiguration.has_value())
        checkRaggedTensor(*errorIn, "backward", "incoming_gradient", stream);
    else
        checkTensor(*errorIn, "backward", "incoming_gradient", stream);
}

// Scans the first `elements` entries in storage order. The count may be smaller than the tensor,
// which is how the ragged check leaves out the unused tail.
FiniteCheckResult FiniteCheck::checkCpuTensor(const Tensor &tensor, uint64_t elements) const {
    VEXA_CHECK(elements <= tensor.getTotalNumElements());
    FiniteCheckResult result{};
    result.checkedElements = elements;
    const uint8_t *data = static_cast<const uint8_t *>(tensor.getMemPtr<void>());
    const DataType dataType = tensor.getDataType();
    for (uint64_t index = 0; index < elements; ++index) {
        const NonFiniteKind kind = classify(data, dataType, index);
        if (kind == FINITE)
            continue;
        (kind == NOT_A_NUMBER ? result.nanCount
                              : kind == POSITIVE_INFINITY ? result.positiveInfinityCount : result.negativeInfinityCount) += 1;
        // The running count doubles as the next free slot, so samples are the lowest indices in
        // order. With a limit of 2 and bad values at 4, 9 and 11, the samples are 4 and 9 while
        // the count reaches 3.
        if (result.nonFiniteCount < maxReportedIndices) {
            result.sampleFlatIndices[result.nonFiniteCount] = index;
            result.sampleKinds[result.nonFiniteCount] = kind;
        }
        result.nonFiniteCount += 1;
    }
    return result;
}

// Runs one scan on the device and brings its result back to the host. The caller supplies the
// kernel launch, so the plain and the ragged check share the clearing, the copy and the wait.
// Callers hold checkMutex, because gpuResult is a single buffer.
FiniteCheckResult FiniteCheck::runGpuCheck(const Tensor &tensor, Stream &stream, const std::function<void()> &launch) {
    cudaStreamCaptureStatus captureStatus = cudaStreamCaptureStatusNone;
    VEXA_CHECK_STATUS(cudaStreamIsCapturing(stream.getStream(), &captureStatus));
    // During capture, work is recorded instead of run, so no result could be read back here. The
    // refusal comes before anything is queued.
    if (captureStatus != cudaStreamCaptureStatusNone)
        throw std::runtime_error(kCaptureRefusal);
    VEXA_CHECK(gpuResult != nullptr);
    ScopedGpu gpu(tensor.getPlacement().getDeviceNum());
    FiniteCheckResult result{};
    // Clearing, launch and copy are queued on the same stream and therefore run in this order.
    // Without the clearing, counts from the previous check would remain in the buffer.
    VEXA_CHECK_STATUS(cudaMemsetAsync(gpuResult, 0, sizeof(FiniteCheckResult), stream.getStream()));
    launch();
    VEXA_CHECK_STATUS(
        cudaMemcpyAsync(&result, gpuResult, sizeof(FiniteCheckResult), cudaMemcpyDeviceToHost, stream.getStream()));
    // The copy writes into a local variable, so the stream must finish before this function
    // returns it.
    stream.synchronize();
    return result;
}

void FiniteCheck::checkTensor(const Tensor &tensor, const std::string &direction, const std::string &role,
                              Stream &stream) {
    if (!isCheckedType(tensor.getDataType()) || tensor.getTotalNumElements() == 0)
        return;
    // Forward and backward checks share gpuResult, so the lock is held from the clearing of the
    // buffer until the result has been read and reported.
    std::lock_guard<std::mutex> lock(checkMutex);
    // The scan walks the storage by flat index, which matches the tensor's elements only when
    // there are no gaps between them.
    if (!tensor.isDenseContiguous())
        throw std::runtime_error("FiniteCheck requires a dense contiguous tensor. label=\"" + label() +
                                 "\" direction=" + direction +
                                 " dtype=" + TensorDescriptor::getElementTypeName(tensor.getDataType()));
    FiniteCheckResult result;
    if (tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU) {
        // Work still queued on the stream could be writing this memory, so the host waits before
        // it reads.
        stream.synchronize();
        result = checkCpuTensor(tensor, tensor.getTotalNumElements());
    } else {
        result = runGpuCheck(tensor, stream, [&] {
            launchFiniteCheck(tensor.getMemPtr<void>(), tensor.getDataType(), tensor.getTotalNumElements(),
                              maxReportedIndices, gpuResult, stream);
        });
    }
    report(tensor, direction, role, result);
}

// Works like checkTensor but looks only at the active values at the front of the packed buffer.
// What lies behind them is left unscanned, so stale contents there raise no report.
void FiniteCheck::checkRaggedTensor(const Tensor &tensor, const std::string &direction, const std::string &role,
                                    Stream &stream) {
    VEXA_CHECK(raggedConfiguration.has_value() && rowPartitionInput.has_value());
    if (!isCheckedType(tensor.getDataType()) || tensor.getTotalNumElements() == 0)
        return;
    std::lock_guard<std::mutex> lock(checkMutex);
    if (!tensor.isDenseContiguous())
        throw std::runtime_error("Ragged FiniteCheck requires dense contiguous packed values. label=\"" + label() +
                                 "\" direction=" + direction +
                                 " dtype=" + TensorDescriptor::getElementTypeName(tensor.getDataType()));
    validateRaggedInputs();
    const RaggedConfiguration &c = *raggedConfiguration;
    // In the backward direction this tensor is the gradient, which validateRaggedInputs does not
    // look at, so its size and placement are tested here.
    if (tensor.getTotalNumElements() != c.maxTotalValues * c.elementsPerValue ||
        tensor.getPlacement() != rowPartitionInput->getPlacement())
        throw std::runtime_error(
            "Ragged FiniteCheck checked tensor does not match the configured packed values capacity/placement.");
    FiniteCheckResult result;
    if (tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::CPU) {
        stream.synchronize();
        const RowPartitionRuntime partition =
            RowPartitionRuntime::fromHostStateCarrier(*rowPartitionInput, c.batchSize, c.maxTotalValues);
        // With 3 active values of 4 elements each, the first 12 elements are scanned, whatever the
        // capacity.
        result = checkCpuTensor(tensor, partition.requireHostActiveValueCount() * c.elementsPerValue);
    } else {
        // The launch gets the address of the active count rather than its value, so the host does
        // not have to read it first.
        result = runGpuCheck(tensor, stream, [&] {
            launchRaggedFiniteCheck(tensor.getMemPtr<void>(), tensor.getDataType(), rowPartitionInput->getMemPtr<void>(),
                                    c.offsetsDataType, c.maxTotalValues, c.elementsPerValue, maxReportedIndices,
                                    gpuResult, stream);
        });
    }
    report(tensor, direction, role, result);
}

// A result without non-finite values stays silent. Otherwise the layer either throws, which stops
// the pass, or prints one line and lets it go on. The mutex is shared by all layers, so their
// lines do not mix.
void FiniteCheck::report(const Tensor &tensor, const std::string &direction, const std::string &role,
                         const FiniteCheckResult &result) const {
    if (result.nonFiniteCount == 0)
        return;
    const std::string text = formatFailure(tensor, direction, role, result);
    if (failOnNonFinite)
        throw std::runtime_error(text);
    std::lock_guard<std::mutex> lock(finiteCheckReportMutex);
    std::cerr << text << std::endl;
}

std::string FiniteCheck::formatFailure(const Tensor &tensor, const std::string &direction, const std::string &role,
                                       const FiniteCheckResult &result) const {
    std::ostringstream text;
    text << "FiniteCheck detected non-finite values: label=\"" << label() << "\" finite_check_layer_id=" << getId()
         << " direction=" << direction << " tensor_role=" << role << " api_tensor_id=" << apiTensorId
         << " original_api_tensor_id=" << originalApiTensorId
         << " physical_tensor_id=" << (tensor.isInitialized() ? tensor.getTensorId() : 0)
         << " dtype=" << TensorDescriptor::getElementTypeName(tensor.getDataType())
         << " shape=" << listText(tensor.getDimensions()) << " elements=" << tensor.getTotalNumElements()
         << " checked_elements=" << result.checkedElements << " non_finite=" << result.nonFiniteCount
         << " nan=" << result.nanCount << " positive_infinity=" << result.positiveInfinityCount
         << " negative_infinity=" << result.negativeInfinityCount;
    // Only slots that were filled may be read: 5 bad values with a limit of 3 give 3 samples, and
    // 2 bad values give 2.
    const uint64_t samples = std::min<uint64_t>(result.nonFiniteCount, maxReportedIndices);
    if (samples > 0) {
        const std::vector<uint64_t> strides = tensor.getDescriptor().getStrides();
        text << " samples=[";
        for (uint64_t s = 0; s < samples; ++s) {
            uint64_t remainder = result.sampleFlatIndices[s];
            std::vector<uint64_t> index;
            // Dividing by each stride in turn converts the flat index into one index per axis. For
            // shape [2, 3] with strides [3, 1], flat index 5 gives 5 / 3 = 1 with remainder 2,
            // then 2 / 1 = 2, so the text shows [1, 2].
            for (const uint64_t stride : strides) {
                index.push_back(remainder / stride);
                remainder %= stride;
            }
            text << (s == 0 ? "" : ", ") << "{flat_index=" << result.sampleFlatIndices[s]
                 << ", index=" << listText(index) << ", value=" << kindText(result.sampleKinds[s]) << "}";
        }
        text << "]";
    }
    // The suffix tells a printed warning apart from the text of an exception, which is otherwise
    // the same.
    if (!failOnNonFinite)
        text << " action=report_only";
    return text.str();
}

}  // namespace VexaImplementation
