// The ragged sequence slice kernels and their checks. One block serves one row at a time (blocks
// stride over the rows), and each thread moves whole elements byte by byte, so any element type and
// alignment take the same path. Offsets come from the device and are not trusted: a row whose
// offsets decrease or reach past a tensor is neither read nor written, and raises a bit of the
// optional error word.
#include "Utilities/TensorOperations/Ragged/RaggedSequenceSlice.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Ragged/RowPartitionValidationError.h"

#include <VexaPlatform/KernelLaunch.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation {
namespace {

constexpr unsigned int kThreadsPerBlock = 256;

/// A tensor's data as raw bytes; the kernels here move bytes whatever the element type.
const unsigned char *bytesOf(const Tensor &tensor) { return static_cast<const unsigned char *>(tensor.getMemPtr<void>()); }
unsigned char *bytesOf(Tensor &tensor) { return static_cast<unsigned char *>(tensor.getMemPtr<void>()); }


/// The window of one row: where it starts in the input and output, and how many values it keeps.
/// `error` holds RowPartitionValidationError bits when the offsets of the row cannot be trusted;
/// such a row has an empty window.
struct SliceWindow {
    uint64_t rowBegin = 0, rowLength = 0, outputRowBegin = 0, count = 0;
    uint32_t error = 0;
};

/// The input row [begin, end) of `row`, checked against the input's capacity of values.
template <typename OffsetT>
__device__ uint32_t inputRowError(const OffsetT *inputOffsets, uint64_t row, uint64_t inputCapacity) {
    const uint64_t begin = inputOffsets[row], end = inputOffsets[row + 1];
    if (end < begin)
        return rowPartitionErrorBit(RowPartitionValidationError::OffsetsDecrease);
    if (end > inputCapacity)
        return rowPartitionErrorBit(RowPartitionValidationError::OffsetExceedsMaxTotalValues);
    return 0;
}

template <typename OffsetT>
__device__ SliceWindow sliceWindow(const OffsetT *inputOffsets, const OffsetT *outputOffsets, uint64_t row,
                                   uint64_t start, uint64_t length, uint64_t inputCapacity, uint64_t outputCapacity) {
    SliceWindow window;
    window.error = inputRowError(inputOffsets, row, inputCapacity);
    const uint64_t outputBegin = outputOffsets[row], outputEnd = outputOffsets[row + 1];
    if (outputEnd < outputBegin)
        window.error |= rowPartitionErrorBit(RowPartitionValidationError::OffsetsDecrease);
    if (window.error != 0)
        return window;
    window.rowBegin = inputOffsets[row];
    window.rowLength = static_cast<uint64_t>(inputOffsets[row + 1]) - window.rowBegin;
    const uint64_t remaining = window.rowLength > start ? window.rowLength - start : 0;
    const uint64_t count = remaining < length ? remaining : length;
    if (outputBegin > outputCapacity || count > outputCapacity - outputBegin) {
        window.error = rowPartitionErrorBit(RowPartitionValidationError::OffsetExceedsMaxTotalValues);
        return window;
    }
    window.outputRowBegin = outputBegin;
    window.count = count;
    return window;
}

__device__ void raiseSliceError(uint32_t *errorWord, uint32_t bits) {
    if (errorWord != nullptr && bits != 0 && threadIdx.x == 0)
        atomicOr(errorWord, bits);
}

__device__ void copyElements(const unsigned char *source, unsigned char *destination, uint64_t elements,
                             uint64_t bytesPerElement) {
    for (uint64_t e = threadIdx.x; e < elements; e += blockDim.x)
        for (uint64_t b = 0; b < bytesPerElement; ++b)
            destination[e * bytesPerElement + b] = source[e * bytesPerElement + b];
}

/// The extents of one launch: offsets are read on the device and checked against these.
struct SliceExtents {
    uint64_t bytesPerElement, elementsPerValue, start, length, batchSize, inputCapacity, outputCapacity;
};

template <typename OffsetT>
__global__ void sliceValuesKernel(const unsigned char *inputValues, const OffsetT *inputOffsets,
                                  const OffsetT *outputOffsets, unsigned char *outputValues, SliceExtents x,
                                  uint32_t *errorWord) {
    for (uint64_t row = blockIdx.x; row < x.batchSize; row += gridDim.x) {
        const SliceWindow w =
            sliceWindow(inputOffsets, outputOffsets, row, x.start, x.length, x.inputCapacity, x.outputCapacity);
        raiseSliceError(errorWord, w.error);
        if (w.count == 0) continue;
        copyElements(inputValues + (w.rowBegin + x.start) * x.elementsPerValue * x.bytesPerElement,
                     outputValues + w.outputRowBegin * x.elementsPerValue * x.bytesPerElement,
                     w.count * x.elementsPerValue, x.bytesPerElement);
    }
}

template <typename OffsetT>
__global__ void scatterSliceGradientKernel(const OffsetT *inputOffsets, const OffsetT *outputOffsets,
                                           const unsigned char *outputGradient, unsigned char *inputGradient,
                                           SliceExtents x) {
    // The zeroing pass over the same rows has reported any bad offsets already.
    for (uint64_t row = blockIdx.x; row < x.batchSize; row += gridDim.x) {
        const SliceWindow w =
            sliceWindow(inputOffsets, outputOffsets, row, x.start, x.length, x.inputCapacity, x.outputCapacity);
        if (w.count == 0) continue;
        copyElements(outputGradient + w.outputRowBegin * x.elementsPerValue * x.bytesPerElement,
                     inputGradient + (w.rowBegin + x.start) * x.elementsPerValue * x.bytesPerElement,
                     w.count * x.elementsPerValue, x.bytesPerElement);
    }
}

template <typename OffsetT>
__global__ void zeroActiveInputGradientKernel(const OffsetT *inputOffsets, const OffsetT *outputOffsets,
                                              unsigned char *inputGradient, SliceExtents x, uint32_t *errorWord) {
    for (uint64_t row = blockIdx.x; row < x.batchSize; row += gridDim.x) {
        // The window's checks, so that the report covers the output offsets too; only the input row
        // is needed here.
        const SliceWindow w =
            sliceWindow(inputOffsets, outputOffsets, row, x.start, x.length, x.inputCapacity, x.outputCapacity);
        raiseSliceError(errorWord, w.error);
        if (inputRowError(inputOffsets, row, x.inputCapacity) != 0) continue;
        const uint64_t rowBegin = inputOffsets[row];
        const uint64_t elements = (static_cast<uint64_t>(inputOffsets[row + 1]) - rowBegin) * x.elementsPerValue;
        unsigned char *base = inputGradient + rowBegin * x.elementsPerValue * x.bytesPerElement;
        for (uint64_t e = threadIdx.x; e < elements; e += blockDim.x)
            for (uint64_t b = 0; b < x.bytesPerElement; ++b) base[e * x.bytesPerElement + b] = 0;
    }
}

unsigned int blocksForRows(uint64_t rows) {
    const uint64_t blocks = rows < 1 ? 1 : rows;
    return static_cast<unsigned int>(blocks > 65535 ? 65535 : blocks);
}

std::invalid_argument sliceError(const std::string &text) { return std::invalid_argument("RaggedSequenceSlice " + text); }

void requireGpu(const Tensor &tensor, const char *label) {
    if (!tensor.isInitialized() || tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw sliceError(std::string(label) + " must be an initialized GPU tensor.");
}

void requireSamePlacement(const Tensor &first, const Tensor &second, const char *label) {
    const TensorPlacement a = first.getPlacement(), b = second.getPlacement();
    if (a.getDeviceNum() != b.getDeviceNum() || a.getMemDevice() != b.getMemDevice())
        throw sliceError(std::string(label) + " must share one GPU placement.");
}

uint64_t elementsPerValue(const Tensor &values) {
    const std::vector<uint64_t> dimensions = values.getDimensions();
    if (dimensions.empty()) throw sliceError("values must have a packed leading dimension.");
    uint64_t elements = 1;
    for (size_t d = 1; d < dimensions.size(); ++d) {
        if (elements != 0 && dimensions[d] > ~0ull / elements)
            throw std::overflow_error("RaggedSequenceSlice trailing value element count overflow.");
        elements *= dimensions[d];
    }
    return elements;
}

void validateValuesPair(const Tensor &inputSide, const Tensor &outputSide) {
    requireGpu(inputSide, "input values");
    requireGpu(outputSide, "output values");
    requireSamePlacement(inputSide, outputSide, "input/output values");
    const std::vector<uint64_t> inputDimensions = inputSide.getDimensions();
    const std::vector<uint64_t> outputDimensions = outputSide.getDimensions();
    if (inputSide.getDataType() != outputSide.getDataType() || inputDimensions.empty() ||
        inputDimensions.size() != outputDimensions.size())
        throw sliceError("input/output values must share dtype and trailing rank.");
    if (!std::equal(inputDimensions.begin() + 1, inputDimensions.end(), outputDimensions.begin() + 1))
        throw sliceError("input/output values must share identical trailing dimensions.");
}

void validateOffsets(const Tensor &offsets, uint64_t batchSize, const char *label) {
    requireGpu(offsets, label);
    if (offsets.getDataType() != DataType::UINT32 && offsets.getDataType() != DataType::UINT64)
        throw sliceError(std::string(label) + " must use UINT32 or UINT64 offsets.");
    if (offsets.getDimensions() != std::vector<uint64_t>{batchSize + 1})
        throw sliceError(std::string(label) + " must have shape [batch_size + 1].");
}

uint64_t bytesPerElement(const Tensor &values) {
    return static_cast<uint64_t>(TensorDescriptor::getElementSizeInBytes(values.getDataType()));
}

/// The device address of an optional error word, zeroed on the stream; refused unless it is one
/// dense UINT32 element on the stream's GPU. Called after every other check.
uint32_t *checkedErrorWord(Tensor *errorWord, Stream &stream) {
    if (errorWord == nullptr)
        return nullptr;
    const TensorPlacement placement = errorWord->getPlacement();
    if (!errorWord->isInitialized() || placement.getMemDevice() != TensorPlacement::MemDevices::GPU ||
        placement.getDeviceNum() != stream.getGpuNum() || errorWord->getDataType() != DataType::UINT32 ||
        errorWord->getTotalNumElements() != 1 || !errorWord->isDenseContiguous())
        throw sliceError("error word must be one dense UINT32 element on the stream's GPU.");
    auto *word = static_cast<uint32_t *>(errorWord->getMemPtr<void>());
    VEXA_CHECK_STATUS(cudaMemsetAsync(word, 0, sizeof(uint32_t), stream.getStream()));
    return word;
}

SliceExtents extentsOf(const Tensor &inputSide, const Tensor &outputSide, uint64_t start, uint64_t length,
                       uint64_t batchSize) {
    return SliceExtents{bytesPerElement(inputSide), elementsPerValue(inputSide), start, length, batchSize,
                        inputSide.getDimensions()[0], outputSide.getDimensions()[0]};
}

template <typename OffsetT>
void launchValuesTyped(const Tensor &inputValues, const Tensor &inputOffsets, const Tensor &outputOffsets,
                       Tensor &outputValues, const SliceExtents &extents, Stream &stream, uint32_t *errorWord) {
    vexaLaunch(sliceValuesKernel<OffsetT>, dim3(blocksForRows(extents.batchSize)), dim3(kThreadsPerBlock), 0,
               stream.getStream(), bytesOf(inputValues), inputOffsets.getMemPtr<OffsetT>(),
               outputOffsets.getMemPtr<OffsetT>(), bytesOf(outputValues), extents, errorWord);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename OffsetT>
void launchBackwardTyped(const Tensor &inputOffsets, const Tensor &outputOffsets, const Tensor &outputGradient,
                         Tensor &inputGradient, const SliceExtents &extents, Stream &stream, uint32_t *errorWord) {
    const dim3 grid(blocksForRows(extents.batchSize)), block(kThreadsPerBlock);
    vexaLaunch(zeroActiveInputGradientKernel<OffsetT>, grid, block, 0, stream.getStream(),
               inputOffsets.getMemPtr<OffsetT>(), outputOffsets.getMemPtr<OffsetT>(), bytesOf(inputGradient), extents,
               errorWord);
    VEXA_CHECK_STATUS(cudaGetLastError());
    vexaLaunch(scatterSliceGradientKernel<OffsetT>, grid, block, 0, stream.getStream(),
               inputOffsets.getMemPtr<OffsetT>(), outputOffsets.getMemPtr<OffsetT>(), bytesOf(outputGradient),
               bytesOf(inputGradient), extents);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

/// Checks the two offsets tensors of a call (labels and order shared by both passes).
void validateOffsetsPair(const Tensor &inputOffsets, const Tensor &outputOffsets, uint64_t batchSize,
                         const char *dtypeMessage) {
    validateOffsets(inputOffsets, batchSize, "input offsets");
    validateOffsets(outputOffsets, batchSize, "output offsets");
    requireSamePlacement(inputOffsets, outputOffsets, "input/output offsets");
    if (inputOffsets.getDataType() != outputOffsets.getDataType()) throw std::invalid_argument(dtypeMessage);
}

}  // namespace

void launchRaggedSequenceSliceValues(const Tensor &inputValues, const Tensor &inputOffsets, const Tensor &outputOffsets,
                                     Tensor &outputValues, uint64_t start, uint64_t length, uint64_t batchSize,
                                     Stream &stream, Tensor *errorWord) {
    if (length == 0) throw std::invalid_argument("RaggedSequenceSlice length must be greater than zero.");
    validateOffsetsPair(inputOffsets, outputOffsets, batchSize,
                        "RaggedSequenceSlice input/output offsets must share dtype.");
    validateValuesPair(inputValues, outputValues);
    requireSamePlacement(inputValues, inputOffsets, "values/offsets");
    const SliceExtents extents = extentsOf(inputValues, outputValues, start, length, batchSize);
    ScopedGpu onStreamGpu(stream.getGpuNum());
    uint32_t *word = checkedErrorWord(errorWord, stream);
    if (inputOffsets.getDataType() == DataType::UINT32)
        launchValuesTyped<uint32_t>(inputValues, inputOffsets, outputOffsets, outputValues, extents, stream, word);
    else
        launchValuesTyped<uint64_t>(inputValues, inputOffsets, outputOffsets, outputValues, extents, stream, word);
}

void launchRaggedSequenceSliceBackward(const Tensor &inputOffsets, const Tensor &outputOffsets,
                                       const Tensor &outputGradient, Tensor &inputGradient, uint64_t start,
                                       uint64_t length, uint64_t batchSize, Stream &stream, Tensor *errorWord) {
    if (length == 0) throw std::invalid_argument("RaggedSequenceSlice backward length must be greater than zero.");
    validateOffsetsPair(inputOffsets, outputOffsets, batchSize,
                        "RaggedSequenceSlice backward input/output offsets must share dtype.");
    validateValuesPair(inputGradient, outputGradient);
    requireSamePlacement(inputGradient, inputOffsets, "gradient/offsets");
    const SliceExtents extents = extentsOf(inputGradient, outputGradient, start, length, batchSize);
    ScopedGpu onStreamGpu(stream.getGpuNum());
    uint32_t *word = checkedErrorWord(errorWord, stream);
    if (inputOffsets.getDataType() == DataType::UINT32)
        launchBackwardTyped<uint32_t>(inputOffsets, outputOffsets, outputGradient, inputGradient, extents, stream, word);
    else
        launchBackwardTyped<uint64_t>(inputOffsets, outputOffsets, outputGradient, inputGradient, extents, stream, word);
}

}  // namespace VexaImplementation
