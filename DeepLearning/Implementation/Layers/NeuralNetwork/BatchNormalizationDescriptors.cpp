/*
 * Builds the cuDNN tensor descriptors used by batch normalisation and turns failed cuDNN statuses
 * into exceptions. For a data tensor, the element type is mapped first, then the dimensions become
 * checked int extents of rank four or five, then packed strides are derived and all three are
 * written into a descriptor owned by its holder. Statistics descriptors share that last step but
 * start from extents that are 1 everywhere except the channel. The range checks come before the
 * stride arithmetic because that arithmetic is done in plain int32_t.
 */
#include "DeepLearning/Implementation/Layers/NeuralNetwork/BatchNormalizationDescriptors.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace VexaImplementation {
namespace {

// Held as uint64_t so that checkedCudnnDim compares at full width, before anything is narrowed.
constexpr uint64_t kMaxCudnnDim = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// Being noreturn, it lets toCudnnBatchNormDataType end its default case without returning a value.
[[noreturn]] void refuseType(DataType type) {
    throw std::runtime_error(
        "BatchNormalization supports FP32, FP16, and BF16 inputs with the cuDNN batch-normalization API; got " +
        TensorDescriptor::getElementTypeName(type));
}

void setDescriptor(const ScopedCudnnTensorDescriptor &descriptor, cudnnDataType_t type,
                   const std::vector<int32_t> &dims) {
    // Strides count elements, not bytes, so the same numbers serve fp32 and the 16-bit types.
    const std::vector<int32_t> strides = packedStridesForDims(dims);
    VEXA_BATCH_NORM_CUDNN(cudnnSetTensorNdDescriptor(descriptor.get(), type, static_cast<int>(dims.size()), dims.data(),
                                                     strides.data()));
}

}  // namespace

// If creation fails the macro throws out of the constructor, so the destructor does not run for
// this object.
ScopedCudnnTensorDescriptor::ScopedCudnnTensorDescriptor() { VEXA_BATCH_NORM_CUDNN(cudnnCreateTensorDescriptor(&handle)); }

ScopedCudnnTensorDescriptor::~ScopedCudnnTensorDescriptor() {
    // A moved-from holder has a null handle and must release nothing.
    if (handle != nullptr)
        cudnnDestroyTensorDescriptor(handle);
}

ScopedCudnnTensorDescriptor::ScopedCudnnTensorDescriptor(ScopedCudnnTensorDescriptor &&other) noexcept
    : handle(other.handle) {
    // Without this reset both holders would destroy the same descriptor.
    other.handle = nullptr;
}

void throwBatchNormCudnnFailure(const char *file, int line, const char *call, cudnnStatus_t status) {
    const char *name = cudnnGetErrorString(status);
    std::string text = std::string(file) + ":" + std::to_string(line) + ": " + call + " failed with status " +
                       (name != nullptr ? name : "CUDNN_UNKNOWN_STATUS") + " (" +
                       std::to_string(static_cast<int>(status)) + ")";
    // Zero-filled, so the text stays empty, and is left out of the message, if cuDNN writes
    // nothing.
    char detail[2048] = {};
    cudnnGetLastErrorString(detail, sizeof(detail));
    if (detail[0] != '\0')
        text += std::string("\ncuDNN detail: ") + detail;
    throw std::runtime_error(text);
}

// The comparison has to precede the cast: 2147483648 would otherwise become a negative extent.
// Zero passes.
int32_t checkedCudnnDim(uint64_t value, const char *name) {
    if (value > kMaxCudnnDim)
        throw std::runtime_error(std::string("BatchNormalization ") + name +
                                 " dimension exceeds cuDNN int descriptor range.");
    return static_cast<int32_t>(value);
}

std::vector<int32_t> packedNchwDimsMin4(const Tensor &tensor) {
    VEXA_CHECK(tensor.isInitialized());
    return packedNchwDimsMin4(tensor.getDimensions());
}

// Rank 2 gains two trailing extents of 1, so {8, 3} becomes {8, 3, 1, 1}; ranks 1 and 3 are
// refused along with those above 5.
std::vector<int32_t> packedNchwDimsMin4(const std::vector<uint64_t> &dims) {
    std::vector<int32_t> packed;
    if (dims.size() == 2)
        packed = {checkedCudnnDim(dims[0], "N"), checkedCudnnDim(dims[1], "C"), 1, 1};
    else if (dims.size() == 4)
        packed = {checkedCudnnDim(dims[0], "N"), checkedCudnnDim(dims[1], "C"), checkedCudnnDim(dims[2], "H"),
                  checkedCudnnDim(dims[3], "W")};
    else if (dims.size() == 5)
        packed = {checkedCudnnDim(dims[0], "N"), checkedCudnnDim(dims[1], "C"), checkedCudnnDim(dims[2], "D"),
                  checkedCudnnDim(dims[3], "H"), checkedCudnnDim(dims[4], "W")};
    else
        throw std::runtime_error(
            "BatchNormalization requires rank-2 [N,C], rank-4 [N,C,H,W], or rank-5 [N,C,D,H,W] input tensors.");
    // The strides are int products too: the outermost one, the element count of one sample, must fit.
    uint64_t perSample = 1;
    // Starts at the channel because no packed stride includes N: {8, 3, 224, 224} gives 3 * 224 *
    // 224 = 150528. An overflow pins the product to the uint64_t maximum, so it cannot wrap round
    // to a small value that would pass.
    for (size_t i = 1; i < packed.size(); ++i)
        if (__builtin_mul_overflow(perSample, static_cast<uint64_t>(packed[i]), &perSample))
            perSample = std::numeric_limits<uint64_t>::max();
    // Called only for its exception. A rank-2 input also reports C*H*W, since it has been padded
    // to four extents by now.
    checkedCudnnDim(perSample, packed.size() == 4 ? "C*H*W" : "C*D*H*W");
    return packed;
}

// Works from the innermost dimension outwards, each stride being the next one times that
// dimension: {8, 3, 4, 5} gives {60, 20, 5, 1}. dims[0] is never multiplied in.
std::vector<int32_t> packedStridesForDims(const std::vector<int32_t> &dims) {
    // Also keeps size() - 1 below from wrapping on an empty vector.
    VEXA_CHECK(dims.size() >= 4);
    std::vector<int32_t> strides(dims.size(), 1);
    for (size_t i = dims.size() - 1; i > 0; --i)
        strides[i - 1] = strides[i] * dims[i];
    return strides;
}

cudnnDataType_t toCudnnBatchNormDataType(DataType type) {
    switch (type) {
        case DataType::FP32:
            return CUDNN_DATA_FLOAT;
        case DataType::FP16:
            return CUDNN_DATA_HALF;
        case DataType::BF16:
            return CUDNN_DATA_BFLOAT16;
        default:
            refuseType(type);
    }
}

ScopedCudnnTensorDescriptor makePackedNchwTensorDescriptor(const Tensor &tensor) {
    // Resolved before the descriptor is created, so an unsupported type fails without touching
    // cuDNN.
    const cudnnDataType_t type = toCudnnBatchNormDataType(tensor.getDataType());
    const std::vector<int32_t> dims = packedNchwDimsMin4(tensor);
    ScopedCudnnTensorDescriptor descriptor;
    setDescriptor(descriptor, type, dims);
    return descriptor;
}

// The rank is that of the padded data descriptor, hence 4 for [N, C] input as well. 64 channels at
// rank 5 give {1, 64, 1, 1, 1}. The type stays fp32 even when the data is fp16 or bf16.
ScopedCudnnTensorDescriptor makeBatchNormStatsDescriptor(uint64_t channels, uint64_t descriptorRank) {
    VEXA_CHECK(descriptorRank == 4 || descriptorRank == 5);
    const int32_t c = checkedCudnnDim(channels, "C");
    const std::vector<int32_t> dims =
        descriptorRank == 4 ? std::vector<int32_t>{1, c, 1, 1} : std::vector<int32_t>{1, c, 1, 1, 1};
    ScopedCudnnTensorDescriptor descriptor;
    setDescriptor(descriptor, CUDNN_DATA_FLOAT, dims);
    return descriptor;
}

void validateBatchNormIoTensors(const Tensor &input, const Tensor &other) {
    VEXA_CHECK(input.isInitialized());
    VEXA_CHECK(other.isInitialized());
    if (input.getDimensions() != other.getDimensions())
        throw std::runtime_error("BatchNormalization input and output dimensions must match.");
    if (input.getDataType() != other.getDataType())
        throw std::runtime_error("BatchNormalization input and output dtypes must match.");
    // Both results are dropped; the calls serve to throw on a bad rank, extent or type. Checking
    // `input` alone is enough because `other` has just been found equal in both respects.
    packedNchwDimsMin4(input);
    toCudnnBatchNormDataType(input.getDataType());
}

}  // namespace VexaImplementation
