// The softmax stages (dense, ragged forward and ragged backward), the dense builder and its cuDNN
// tensor descriptors.
#include "Utilities/Expression/StampedEquation/Softmax/StampedSoftmax.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

/// "Utilities/Expression/StampedEquation:<line>: <call> failed with status <name> (<code>)", then
/// cuDNN's last error message when it has one.
[[noreturn]] void throwCudnnFailure(int line, const char *call, cudnnStatus_t status) {
    // The lookup result is tested for null before use, because appending a null char pointer to a
    // std::string is undefined behaviour.
    const char *name = cudnnGetErrorString(status);
    std::string text = "Utilities/Expression/StampedEquation:" + std::to_string(line) + ": " + call +
                       " failed with status " + (name != nullptr ? name : "CUDNN_UNKNOWN_STATUS") + " (" +
                       std::to_string(static_cast<int>(status)) + ")";
    // Zero filling leaves an empty string if cuDNN writes nothing, and the test below then drops
    // the detail line.
    char detail[2048] = {};
    cudnnGetLastErrorString(detail, sizeof(detail));
    if (detail[0] != '\0')
        text += std::string("\ncuDNN detail: ") + detail;
    throw std::runtime_error(text);
}

// Maps the floating-point types listed here and throws for every other one, so an unsupported
// tensor type stops at build time instead of reaching cuDNN under a wrong type code.
cudnnDataType_t toCudnnSoftmaxDataType(DataType dtype) {
    switch (dtype) {
        case DataType::FP16: return CUDNN_DATA_HALF;
        case DataType::FP32: return CUDNN_DATA_FLOAT;
        case DataType::BF16: return CUDNN_DATA_BFLOAT16;
        case DataType::FP8_E4M3: return CUDNN_DATA_FP8_E4M3;
        case DataType::FP8_E5M2: return CUDNN_DATA_FP8_E5M2;
        default:
            throw std::runtime_error("toCudnnSoftmaxDataType: unsupported DataType value " +
                                     std::to_string(static_cast<int>(dtype)));
    }
}

/// Narrows a dimension or stride for the descriptor; a value of 2^31 or more would wrap.
int narrowSoftmaxExtent(uint64_t value, const char *what) {
    // The comparison is made in 64 bits, before the cast: 2147483647 passes and 2147483648 throws.
    if (value > static_cast<uint64_t>(std::numeric_limits<int>::max()))
        throw std::runtime_error(std::string("cuDNN softmax tensor descriptor ") + what + " " + std::to_string(value) +
                                 " exceeds the 32-bit limit of cuDNN tensor descriptors.");
    return static_cast<int>(value);
}

}  // namespace

// Each descriptor is tested on its own because buildSoftmax fills them one after the other; if
// creating y_desc throws, this runs with only x_desc set.
BuiltSoftmax::~BuiltSoftmax() {
    if (x_desc != nullptr)
        cudnnDestroyTensorDescriptor(x_desc);
    if (y_desc != nullptr)
        cudnnDestroyTensorDescriptor(y_desc);
}

// Describes a packed row-major tensor with the last axis contiguous. The caller owns the returned
// descriptor and must destroy it, which BuiltSoftmax does for the two it holds.
cudnnTensorDescriptor_t createCudnnSoftmaxTensorDescriptor(const std::vector<uint64_t> &dims, DataType dtype) {
    if (dims.size() > 8)
        throw std::runtime_error("cuDNN softmax tensor descriptors support rank <= 8.");
    // Short shapes get trailing ones up to rank 4, so {32, 10} becomes {32, 10, 1, 1}. Padding at
    // the end keeps the real axes at their positions, and cuDNN's softmax mode picks the axis to
    // normalise by position.
    std::vector<uint64_t> padded = dims;
    while (padded.size() < 4)
        padded.push_back(1);
    std::vector<int> cudnnDims(padded.size()), strides(padded.size());
    uint64_t stride = 1;
    // Runs from the innermost axis outwards, each stride being the product of the dimensions after
    // it: {2, 3, 4} is padded to {2, 3, 4, 1} and gets strides {12, 4, 1, 1}. The decrement inside
    // the condition lets the unsigned index stop after 0 without wrapping. The limit applies to
    // single dimensions and strides, not to the element count: {65536, 65536} passes with a
    // largest stride of 65536.
    for (size_t i = padded.size(); i-- > 0;) {
        cudnnDims[i] = narrowSoftmaxExtent(padded[i], "dimension");
        strides[i] = narrowSoftmaxExtent(stride, "stride");
        stride *= padded[i];
    }
    // Converted before the descriptor exists, so that a throw for an unsupported type has nothing
    // to release.
    const cudnnDataType_t type = toCudnnSoftmaxDataType(dtype);
    cudnnTensorDescriptor_t desc = nullptr;
    if (const cudnnStatus_t status = cudnnCreateTensorDescriptor(&desc); status != CUDNN_STATUS_SUCCESS)
        throwCudnnFailure(__LINE__, "cudnnCreateTensorDescriptor(&desc)", status);
    const cudnnStatus_t status = cudnnSetTensorNdDescriptor(desc, type, static_cast<int>(cudnnDims.size()),
                                                            cudnnDims.data(), strides.data());
    if (status != CUDNN_STATUS_SUCCESS) {
        // The raw handle has no owner yet, so it has to be destroyed before the throw.
        cudnnDestroyTensorDescriptor(desc);
        throwCudnnFailure(__LINE__,
                          "cudnnSetTensorNdDescriptor(desc, toCudnnSoftmaxDataType(dtype), "
                          "static_cast<int>(cudnn_dims.size()), cudnn_dims.data(), strides.data())",
                          status);
    }
    return desc;
}

// The two descriptors are built from separate tensors but must describe one shape, since softmax
// maps each element to one output element. Types are compared with the compiled payload because
// the descriptors take theirs from it, not from the tensors.
std::unique_ptr<BuiltSoftmax> StampedEquation::buildSoftmax(const std::shared_ptr<CompiledSoftmax> &compiled,
                                                            const Tensor &input, const Tensor &output) {
    if (compiled == nullptr)
        throw std::runtime_error("buildSoftmax requires compiled_softmax.");
    if (input.getDimensions() != output.getDimensions())
        throw std::runtime_error("Softmax input and output dimensions must match.");
    if (input.getDataType() != compiled->inputDType)
        throw std::runtime_error("Softmax input dtype does not match compiled input dtype.");
    if (output.getDataType() != compiled->outputDType)
        throw std::runtime_error("Softmax output dtype does not match compiled output dtype.");
    // The owner is created first, so a failure on the second descriptor still releases the first
    // one through the destructor.
    auto built = std::make_unique<BuiltSoftmax>();
    built->x_desc = createCudnnSoftmaxTensorDescriptor(input.getDimensions(), compiled->inputDType);
    built->y_desc = createCudnnSoftmaxTensorDescriptor(output.getDimensions(), compiled->outputDType);
    return built;
}

StampedSoftmax::StampedSoftmax(std::shared_ptr<CompiledSoftmax> compiled, std::unique_ptr<BuiltSoftmax> built,
                               const Tensor &input, const Tensor &output, const Stream &stream)
    : compiled(std::move(compiled)),
      built(std::move(built)),
      input(input),
      output(output),
      denseInput(input),
      stream(stream) {
    // The checks go through this-> because the parameters of the same names were moved from in the
    // initialiser list and are now null. The compiled payload must have no offsets slot, as runOn
    // chooses the ragged path by that slot alone.
    if (this->compiled == nullptr || this->built == nullptr || this->compiled->raggedOffsetsSlot != kNoExprNode ||
        this->compiled->backward)
        throw std::runtime_error("Dense StampedSoftmax requires a dense forward compiled/built payload.");
    if (input.getDataType() != this->compiled->inputDType)
        VexaError::throwFailedCheck("input.getDataType() == compiled_softmax->input_dtype", __FILE__, __LINE__,
                                    __func__);
    if (output.getDataType() != this->compiled->outputDType)
        VexaError::throwFailedCheck("output.getDataType() == compiled_softmax->output_dtype", __FILE__, __LINE__,
                                    __func__);
}

// The ragged forward stage leaves built unset, since runOn returns from its ragged branch before
// it would use the cuDNN descriptors. The execution state is moved into a shared const object, so
// runs can read it but not alter it.
StampedSoftmax::StampedSoftmax(std::shared_ptr<CompiledSoftmax> compiled, CudnnRaggedSoftmaxExecutionState state,
                               const Tensor &x, const Tensor &y, const Tensor &offsets, const Stream &stream)
    : compiled(std::move(compiled)),
      raggedState(std::make_shared<const CudnnRaggedSoftmaxExecutionState>(std::move(state))),
      input(x),
      output(y),
      offsets(offsets),
      stream(stream) {
    if (this->compiled == nullptr || this->compiled->raggedOffsetsSlot == kNoExprNode || this->compiled->backward)
        throw std::runtime_error("Ragged StampedSoftmax forward requires a ragged forward compiled payload.");
    if (x.getDataType() != this->compiled->inputDType)
        VexaError::throwFailedCheck("input.getDataType() == compiled_softmax->input_dtype", __FILE__, __LINE__,
                                    __func__);
    if (y.getDataType() != this->compiled->outputDType)
        VexaError::throwFailedCheck("output.getDataType() == compiled_softmax->output_dtype", __FILE__, __LINE__,
                                    __func__);
}

// For the backward stage, input holds the forward result y and output holds the gradient dx. The
// softmax gradient can be computed from y and dy alone, so the original x is not kept.
StampedSoftmax::StampedSoftmax(std::shared_ptr<CompiledSoftmax> compiled, CudnnRaggedSoftmaxExecutionState state,
                               const Tensor &y, const Tensor &dy, const Tensor &dx, const Tensor &offsets,
                               const Stream &stream)
    : compiled(std::move(compiled)),
      raggedState(std::make_shared<const CudnnRaggedSoftmaxExecutionState>(std::move(state))),
      input(y),
      output(dx),
      dy(dy),
      offsets(offsets),
      stream(stream) {
    if (this->compiled == nullptr || this->compiled->raggedOffsetsSlot == kNoExprNode || !this->compiled->backward)
        throw std::runtime_error("Ragged StampedSoftmax backward requires a ragged backward compiled payload.");
    if (y.getDataType() != this->compiled->inputDType)
        VexaError::throwFailedCheck("y.getDataType() == compiled_softmax->input_dtype", __FILE__, __LINE__, __func__);
    // The payload has one input type, so y and dy must both match it.
    if (dy.getDataType() != this->compiled->inputDType)
        VexaError::throwFailedCheck("dy.getDataType() == compiled_softmax->input_dtype", __FILE__, __LINE__, __func__);
    if (dx.getDataType() != this->compiled->outputDType)
        VexaError::throwFailedCheck("dx.getDataType() == compiled_softmax->output_dtype", __FILE__, __LINE__, __func__);
}

// Counts five operations per active element, the same for forward and backward: 1000 active values
// of 8 elements each give 1000 * 8 * 5 = 40000. Dense stages, and payloads without a batch size or
// row width, return nullopt, meaning that no runtime count is available.
std::optional<uint64_t> StampedSoftmax::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    if (compiled->raggedOffsetsSlot == kNoExprNode || !offsets.has_value() || compiled->raggedBatchSize == 0 ||
        compiled->raggedElementsPerValue == 0)
        return std::nullopt;
    const std::optional<uint64_t> active = runtimeRaggedActiveValueCount(
        *offsets, compiled->raggedBatchSize, compiled->raggedMaxActiveValues, numValidExamples);
    if (!active.has_value())
        return std::nullopt;
    const char *label = "StampedSoftmax::runtimeLogicalFlopCount";
    return raggedFlopCheckedMul(raggedFlopCheckedMul(*active, compiled->raggedElementsPerValue, label), 5, label);
}

// Adds up the bytes of the active part of every tensor the stage touches: input and output, plus
// dy when backward. With 100 active values of 8 elements in FP32, each tensor counts 3200 bytes,
// so forward gives 6400 and backward 9600.
std::optional<uint64_t> StampedSoftmax::runtimeLogicalByteCount(uint64_t numValidExamples) const {
    if (compiled->raggedOffsetsSlot == kNoExprNode || !offsets.has_value() || compiled->raggedBatchSize == 0 ||
        compiled->raggedElementsPerValue == 0)
        return std::nullopt;
    try {
        const std::optional<uint64_t> active = runtimeRaggedActiveValueCount(
            *offsets, compiled->raggedBatchSize, compiled->raggedMaxActiveValues, numValidExamples);
        if (!active.has_value())
            return std::nullopt;
        const char *label = "StampedSoftmax::runtimeLogicalByteCount";
        const uint64_t elements = raggedFlopCheckedMul(*active, compiled->raggedElementsPerValue, label);
        // An empty batch is a known count of zero, distinct from the nullopt that stands for an
        // unknown one.
        if (elements == 0)
            return 0;
        uint64_t bytes = logicalTensorBytesForElements(elements, input.getDataType(), label);
        if (compiled->backward) {
            if (!dy.has_value())
                return std::nullopt;
            bytes = raggedFlopCheckedAdd(bytes, logicalTensorBytesForElements(elements, dy->getDataType(), label), label);
        }
        return raggedFlopCheckedAdd(bytes, logicalTensorBytesForElements(elements, output.getDataType(), label), label);
    } catch (...) {
        // Any exception from the count or the checked arithmetic turns into an unknown byte count,
        // so this accounting query does not interrupt its caller. The flop count above lets such
        // exceptions through.
        return std::nullopt;
    }
}

// The offsets slot decides the path: ragged stages go to CudnnRaggedSoftmax with the batch's
// active count, dense ones to cudnnSoftmaxForward. Work goes to the stream passed in, not to the
// stored one.
void StampedSoftmax::runOn(Stream &runStream) const {
    if (compiled->raggedOffsetsSlot != kNoExprNode) {
        if (raggedState == nullptr || !offsets.has_value())
            throw std::runtime_error(
                "Ragged StampedSoftmax is missing prepared execution state or row partition offsets.");
        // The active count belongs to the batch while raggedState was prepared at construction, so
        // it is read again on every run. It comes from the host state carried by the offsets,
        // which therefore has to be in place before the stage runs.
        const uint64_t active = RowPartitionRuntime::fromHostStateCarrier(*offsets, compiled->raggedBatchSize,
                                                                          compiled->raggedMaxActiveValues)
                                    .requireHostActiveValueCount();
        if (compiled->backward) {
            if (!dy.has_value())
                throw std::runtime_error("Ragged StampedSoftmax backward is missing dY.");
            CudnnRaggedSoftmax::instance().backward(*raggedState, {input, *dy, output, active}, runStream);
        } else {
            CudnnRaggedSoftmax::instance().forward(*raggedState, {input, output, active}, runStream);
        }
        return;
    }
    // Must come before the call below, which takes its input pointer from denseInput.dense()
    // rather than from input.
    denseInput.refresh(runStream);
    // cuDNN computes alpha * softmax(x) + beta * y into the output. The status covers argument
    // checks and submission; the GPU work itself may still be running when the call returns.
    const cudnnStatus_t status =
        cudnnSoftmaxForward(runStream.getCudnnHandle(), static_cast<cudnnSoftmaxAlgorithm_t>(compiled->algorithm),
                            static_cast<cudnnSoftmaxMode_t>(compiled->mode), &alpha, built->x_desc,
                            denseInput.dense().getMemPtr<void>(), &beta, built->y_desc,
                            const_cast<void *>(output.getMemPtr<void>()));
    if (status != CUDNN_STATUS_SUCCESS)
        throwCudnnFailure(__LINE__,
                          "cudnnSoftmaxForward(run_stream.getCudnnHandle(), compiled_softmax->algorithm, "
                          "compiled_softmax->mode, alpha, built_softmax->x_desc, input.getMemPtr(), beta, "
                          "built_softmax->y_desc, (void*)output.getMemPtr())",
                          status);
}

// Runs on the stream given at construction. A local copy is needed because this method is const,
// while runOn takes a mutable stream reference.
void StampedSoftmax::run() const {
    Stream own = stream;
    runOn(own);
}

}  // namespace VexaImplementation
