// The ragged <-> padded dense adapters: host checks, the device validation of the offsets and the
// byte-granular row copies that run only when the validation found nothing.
#include "Utilities/TensorOperations/Ragged/RaggedDenseAdapters.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Cub/CubDevicePrimitiveSupport.h"
#include "Utilities/TensorOperations/Ragged/RowPartition.h"
#include "Utilities/TensorOperations/Ragged/RowPartitionValidationError.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation {
namespace {

constexpr unsigned int kThreadsPerBlock = 256;

/// A tensor's data as raw bytes; the kernels here move bytes whatever the element type.
const unsigned char *bytesOf(const Tensor &tensor) { return static_cast<const unsigned char *>(tensor.getMemPtr<void>()); }
unsigned char *bytesOf(Tensor &tensor) { return static_cast<unsigned char *>(tensor.getMemPtr<void>()); }


uint64_t checkedMul(uint64_t a, uint64_t b, const char *label) {
    if (a != 0 && b > ~0ull / a) throw std::invalid_argument(std::string(label) + " overflows uint64_t.");
    return a * b;
}

uint64_t checkedAdd(uint64_t a, uint64_t b, const char *label) {
    if (a + b < a) throw std::invalid_argument(std::string(label) + " overflows uint64_t.");
    return a + b;
}

uint64_t elementSizeBytes(DataType dataType) {
    const auto code = static_cast<int>(dataType);
    if (code < static_cast<int>(DataType::FP16) || code > static_cast<int>(DataType::BF16)) VEXA_UNREACHABLE();
    const double size = TensorDescriptor::getElementSizeInBytes(dataType);
    if (!(size >= 1.0) || std::floor(size) != size)
        throw std::invalid_argument("ragged dense adapter received an unsupported non-integral element size.");
    return static_cast<uint64_t>(size);
}

constexpr const char *kDenseShapeMessage = "ragged dense adapter dense tensor must have shape [B, max_length, ...].";

uint64_t trailingElementsFromDense(const Tensor &dense) {
    const std::vector<uint64_t> dimensions = dense.getDimensions();
    if (dimensions.size() < 2) throw std::invalid_argument(kDenseShapeMessage);
    uint64_t elements = 1;
    for (size_t d = 2; d < dimensions.size(); ++d)
        elements = checkedMul(elements, dimensions[d], "ragged dense adapter elements_per_value");
    return elements;
}

uint64_t bytesPerValue(const Tensor &dense, const char *label) {
    const uint64_t elementBytes = elementSizeBytes(dense.getDataType());
    return checkedMul(trailingElementsFromDense(dense), elementBytes, label);
}

std::vector<uint64_t> expectedValuesDimensionsForDense(const Tensor &dense, uint64_t firstDimension) {
    const std::vector<uint64_t> dimensions = dense.getDimensions();
    if (dimensions.size() < 2) throw std::invalid_argument(kDenseShapeMessage);
    std::vector<uint64_t> expected{firstDimension};
    expected.insert(expected.end(), dimensions.begin() + 2, dimensions.end());
    return expected;
}

void requireRank1GpuVector(const Tensor &tensor, const std::string &label) {
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(tensor, label);
    if (tensor.getDimensions().size() != 1) throw std::invalid_argument(label + " must be rank 1.");
}

void validateValidationErrorBits(const Tensor &word, const TensorPlacement &densePlacement) {
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(word, "ragged dense adapter validation_error_bits");
    const TensorPlacement placement = word.getPlacement();
    if (placement.getMemDevice() != densePlacement.getMemDevice() ||
        placement.getDeviceNum() != densePlacement.getDeviceNum())
        throw std::invalid_argument("ragged dense adapter validation_error_bits placement must match adapter tensors.");
    if (word.getDataType() != DataType::UINT32 || word.getTotalNumElements() != 1)
        throw std::invalid_argument("ragged dense adapter validation_error_bits must be a UINT32 scalar tensor.");
}

void validateDenseAndValues(const Tensor &dense, const Tensor &values) {
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(dense, "ragged dense adapter dense input");
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(values, "ragged dense adapter ragged values output");
    CubDevicePrimitiveSupport::requireSameGpuPlacement(dense, values, "ragged dense adapter dense input",
                                                       "ragged dense adapter ragged values output");
    if (dense.getDataType() != values.getDataType())
        throw std::invalid_argument(
            "ragged dense adapter dense input and ragged values output must have the same dtype.");
    const std::vector<uint64_t> denseDimensions = dense.getDimensions();
    const std::vector<uint64_t> valueDimensions = values.getDimensions();
    if (denseDimensions.size() < 2)
        throw std::invalid_argument("ragged dense adapter dense input must have shape [B, max_length, ...].");
    if (denseDimensions.size() != valueDimensions.size() + 1)
        throw std::invalid_argument("ragged dense adapter ragged values rank must equal dense rank - 1.");
    if (denseDimensions[0] == 0 || denseDimensions[1] == 0 || valueDimensions[0] == 0)
        throw std::invalid_argument("ragged dense adapter dimensions must be non-zero.");
    if (valueDimensions != expectedValuesDimensionsForDense(dense, valueDimensions[0]))
        throw std::invalid_argument(
            "ragged dense adapter ragged values dimensions must be [max_total_values] + dense trailing dimensions.");
}

void validateOffsetsForDense(const Tensor &dense, const Tensor &offsets, const Tensor &values) {
    validateDenseAndValues(dense, values);
    requireRank1GpuVector(offsets, "ragged dense adapter offsets");
    CubDevicePrimitiveSupport::requireSameGpuPlacement(dense, offsets, "ragged dense adapter dense input",
                                                       "ragged dense adapter offsets");
    if (!isRowPartitionOffsetDTypeSupported(offsets.getDataType()))
        throw std::invalid_argument("ragged dense adapter offsets dtype must be UINT32 or UINT64.");
    if (offsets.getDataType() == DataType::UINT32 && values.getDimensions()[0] > 0xFFFFFFFFull)
        throw std::invalid_argument("ragged dense adapter offsets dtype cannot represent max_total_values.");
    const uint64_t expectedOffsets = checkedAdd(dense.getDimensions()[0], 1, "ragged dense adapter offsets element count");
    if (offsets.getTotalNumElements() != expectedOffsets)
        throw std::invalid_argument("ragged dense adapter offsets must have shape [B + 1].");
}

void validateRaggedToDense(const RaggedTensor &ragged, const Tensor &dense) {
    if (!ragged.isInitialized()) throw std::invalid_argument("raggedToDense requires an initialized RaggedTensor.");
    const RowPartitionRuntime &partition = ragged.getRowPartitionRuntime();
    partition.requireHostOffsets();
    CubDevicePrimitiveSupport::requireDenseContiguousGpuTensor(dense, "raggedToDense dense output");
    CubDevicePrimitiveSupport::requireSameGpuPlacement(ragged.getValues(), dense, "raggedToDense ragged values",
                                                       "raggedToDense dense output");
    CubDevicePrimitiveSupport::requireSameGpuPlacement(partition.getOffsets(), dense, "raggedToDense ragged offsets",
                                                       "raggedToDense dense output");
    if (dense.getDataType() != ragged.getValues().getDataType())
        throw std::invalid_argument("raggedToDense dense output dtype must match ragged values dtype.");
    const std::vector<uint64_t> denseDimensions = dense.getDimensions();
    const std::vector<uint64_t> valueDimensions = ragged.getValues().getDimensions();
    if (denseDimensions.size() != valueDimensions.size() + 1)
        throw std::invalid_argument("raggedToDense dense output rank must equal ragged values rank + 1.");
    if (denseDimensions[0] != partition.getBatchSize())
        throw std::invalid_argument("raggedToDense dense output batch dimension must match ragged batch size.");
    if (denseDimensions[1] == 0) throw std::invalid_argument("raggedToDense dense output max_length must be non-zero.");
    if (valueDimensions != expectedValuesDimensionsForDense(dense, partition.getMaxTotalValues()))
        throw std::invalid_argument(
            "raggedToDense dense output trailing dimensions must match ragged values trailing dimensions.");
}

/// One thread per row; each row reports at most one of the decreasing, capacity and length bits.
template <typename T>
__global__ void validateDenseAdapterOffsetsKernel(const T *offsets, uint32_t *validationErrorBits, uint64_t batchSize,
                                                  uint64_t maxLength, uint64_t maxTotalValues) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i == 0 && offsets[0] != 0)
        atomicOr(validationErrorBits, static_cast<uint32_t>(RowPartitionValidationError::FirstOffsetNotZero));
    if (i >= batchSize) return;
    const uint64_t start = offsets[i], end = offsets[i + 1];
    if (end < start)
        atomicOr(validationErrorBits, static_cast<uint32_t>(RowPartitionValidationError::OffsetsDecrease));
    else if (start > maxTotalValues || end > maxTotalValues)
        atomicOr(validationErrorBits, static_cast<uint32_t>(RowPartitionValidationError::OffsetExceedsMaxTotalValues));
    else if (end - start > maxLength)
        atomicOr(validationErrorBits,
                 static_cast<uint32_t>(RowPartitionValidationError::RowLengthExceedsMaxValuesPerRow));
}

/// The block's threads copy `words` words of W, striding by the block.
template <typename W>
__device__ void copyWords(const unsigned char *source, unsigned char *destination, uint64_t words) {
    const W *from = reinterpret_cast<const W *>(source);
    W *to = reinterpret_cast<W *>(destination);
    for (uint64_t j = threadIdx.x; j < words; j += blockDim.x)
        to[j] = from[j];
}

/// One block per row; nothing moves unless every row passed validation.
template <typename T, bool DenseToRagged>
__device__ void copyRowBytes(const unsigned char *source, unsigned char *destination, const T *offsets,
                             uint64_t batchSize, uint64_t maxLength, uint64_t bytesPerValue,
                             const uint32_t *validationErrorBits) {
    if (validationErrorBits[0] != 0) return;
    const uint64_t row = blockIdx.x;
    if (row >= batchSize) return;
    const uint64_t start = offsets[row], end = offsets[row + 1];
    if (end <= start) return;
    const uint64_t n = (end - start) * bytesPerValue;
    const uint64_t raggedBegin = start * bytesPerValue, denseBegin = row * maxLength * bytesPerValue;
    const uint64_t sourceBegin = DenseToRagged ? denseBegin : raggedBegin;
    const uint64_t destinationBegin = DenseToRagged ? raggedBegin : denseBegin;
    // The widest word that every address and the length allow: rows of whole 16-byte vectors move as
    // such, others fall back to 4-byte words or bytes.
    const uint64_t alignment = (reinterpret_cast<uint64_t>(source) + sourceBegin) |
                               (reinterpret_cast<uint64_t>(destination) + destinationBegin) | n;
    if (alignment % 16 == 0)
        copyWords<uint4>(source + sourceBegin, destination + destinationBegin, n / 16);
    else if (alignment % 4 == 0)
        copyWords<uint32_t>(source + sourceBegin, destination + destinationBegin, n / 4);
    else
        copyWords<unsigned char>(source + sourceBegin, destination + destinationBegin, n);
}

template <typename T>
__global__ void denseToRaggedValuesKernel(const unsigned char *source, unsigned char *destination, const T *offsets,
                                          uint64_t batchSize, uint64_t maxLength, uint64_t bytesPerValue,
                                          const uint32_t *validationErrorBits) {
    copyRowBytes<T, true>(source, destination, offsets, batchSize, maxLength, bytesPerValue, validationErrorBits);
}

template <typename T>
__global__ void raggedToDenseValuesKernel(const unsigned char *source, unsigned char *destination, const T *offsets,
                                          uint64_t batchSize, uint64_t maxLength, uint64_t bytesPerValue,
                                          const uint32_t *validationErrorBits) {
    copyRowBytes<T, false>(source, destination, offsets, batchSize, maxLength, bytesPerValue, validationErrorBits);
}

template <typename T>
void launchValidateDenseAdapterOffsets(const Tensor &offsets, Tensor &validationErrorBits, uint64_t batchSize,
                                       uint64_t maxLength, uint64_t maxTotalValues, Stream &stream) {
    validationErrorBits.fill(0.0, stream);
    if (batchSize + 255 < batchSize || batchSize + 255 >= (1ull << 40))
        throw std::invalid_argument("ragged dense adapter validation grid exceeds CUDA gridDim.x limit.");
    const uint64_t blocks = batchSize <= kThreadsPerBlock ? 1 : (batchSize + 255) / 256;
    vexaLaunch(validateDenseAdapterOffsetsKernel<T>, dim3(static_cast<unsigned int>(blocks)), dim3(kThreadsPerBlock), 0,
               stream.getStream(), offsets.getMemPtr<T>(), validationErrorBits.getMemPtr<uint32_t>(), batchSize,
               maxLength, maxTotalValues);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename T>
void launchDenseToRaggedValues(const Tensor &dense, Tensor &values, const Tensor &offsets, uint64_t batchSize,
                               uint64_t maxLength, uint64_t valueBytes, Tensor &validationErrorBits, Stream &stream) {
    if (batchSize == 0) return;
    if (batchSize > 0xFFFFFFFFull)
        throw std::invalid_argument("raggedFromDense batch size exceeds CUDA gridDim.x limit.");
    vexaLaunch(denseToRaggedValuesKernel<T>, dim3(static_cast<unsigned int>(batchSize)), dim3(kThreadsPerBlock), 0,
               stream.getStream(), bytesOf(dense), bytesOf(values),
               offsets.getMemPtr<T>(), batchSize, maxLength, valueBytes,
               static_cast<const uint32_t *>(validationErrorBits.getMemPtr<uint32_t>()));
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename T>
void launchRaggedToDenseValues(const RaggedTensor &ragged, Tensor &dense, uint64_t maxLength, uint64_t valueBytes,
                               Tensor &validationErrorBits, Stream &stream) {
    const RowPartitionRuntime &partition = ragged.getRowPartitionRuntime();
    const uint64_t batchSize = partition.getBatchSize();
    if (batchSize == 0) return;
    if (batchSize > 0xFFFFFFFFull) throw std::invalid_argument("raggedToDense batch size exceeds CUDA gridDim.x limit.");
    vexaLaunch(raggedToDenseValuesKernel<T>, dim3(static_cast<unsigned int>(batchSize)), dim3(kThreadsPerBlock), 0,
               stream.getStream(), bytesOf(ragged.getValues()), bytesOf(dense),
               partition.getOffsets().getMemPtr<T>(), batchSize, maxLength, valueBytes,
               static_cast<const uint32_t *>(validationErrorBits.getMemPtr<uint32_t>()));
    VEXA_CHECK_STATUS(cudaGetLastError());
}

}  // namespace

void raggedToDense(const RaggedTensor &ragged, Tensor &dense, double paddingValue, Tensor &validationErrorBits,
                   Stream &stream) {
    validateRaggedToDense(ragged, dense);
    validateValidationErrorBits(validationErrorBits, dense.getPlacement());
    dense.fill(paddingValue, stream);
    const uint64_t maxLength = dense.getDimensions()[1];
    const uint64_t valueBytes = bytesPerValue(dense, "raggedToDense bytes_per_value");
    const RowPartitionRuntime &partition = ragged.getRowPartitionRuntime();
    if (partition.getOffsetsDataType() == DataType::UINT32) {
        launchValidateDenseAdapterOffsets<uint32_t>(partition.getOffsets(), validationErrorBits,
                                                    partition.getBatchSize(), maxLength, partition.getMaxTotalValues(),
                                                    stream);
        launchRaggedToDenseValues<uint32_t>(ragged, dense, maxLength, valueBytes, validationErrorBits, stream);
    } else {
        launchValidateDenseAdapterOffsets<uint64_t>(partition.getOffsets(), validationErrorBits,
                                                    partition.getBatchSize(), maxLength, partition.getMaxTotalValues(),
                                                    stream);
        launchRaggedToDenseValues<uint64_t>(ragged, dense, maxLength, valueBytes, validationErrorBits, stream);
    }
}

RaggedTensor raggedFromDense(const Tensor &dense, const Tensor &offsets, Tensor &values, Tensor &validationErrorBits,
                             Stream &stream) {
    validateOffsetsForDense(dense, offsets, values);
    RaggedTensor result(values, offsets);
    result.getRowPartitionRuntime().requireHostOffsets();
    const std::vector<uint64_t> denseDimensions = dense.getDimensions();
    const uint64_t batchSize = denseDimensions[0], maxLength = denseDimensions[1];
    const uint64_t maxTotalValues = values.getDimensions()[0];
    const uint64_t valueBytes = bytesPerValue(dense, "ragged dense adapter bytes_per_value");
    validateValidationErrorBits(validationErrorBits, dense.getPlacement());
    if (offsets.getDataType() == DataType::UINT32) {
        launchValidateDenseAdapterOffsets<uint32_t>(offsets, validationErrorBits, batchSize, maxLength, maxTotalValues,
                                                    stream);
        launchDenseToRaggedValues<uint32_t>(dense, values, offsets, batchSize, maxLength, valueBytes,
                                            validationErrorBits, stream);
    } else {
        launchValidateDenseAdapterOffsets<uint64_t>(offsets, validationErrorBits, batchSize, maxLength, maxTotalValues,
                                                    stream);
        launchDenseToRaggedValues<uint64_t>(dense, values, offsets, batchSize, maxLength, valueBytes,
                                            validationErrorBits, stream);
    }
    return result;
}

}  // namespace VexaImplementation
