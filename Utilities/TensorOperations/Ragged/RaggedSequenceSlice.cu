// The ragged sequence slice kernels and their checks. One block serves one row at a time (blocks
// stride over the rows), and each thread moves whole elements byte by byte, so any element type and
// alignment take the same path.
#include "Utilities/TensorOperations/Ragged/RaggedSequenceSlice.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/StatusCheck.h"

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
struct SliceWindow {
    uint64_t rowBegin, rowLength, outputRowBegin, count;
};

template <typename OffsetT>
__device__ SliceWindow sliceWindow(const OffsetT *inputOffsets, const OffsetT *outputOffsets, uint64_t row,
                                   uint64_t start, uint64_t length) {
    SliceWindow window;
    window.rowBegin = inputOffsets[row];
    window.rowLength = static_cast<uint64_t>(inputOffsets[row + 1]) - window.rowBegin;
    window.outputRowBegin = outputOffsets[row];
    const uint64_t remaining = window.rowLength > start ? window.rowLength - start : 0;
    window.count = remaining < length ? remaining : length;
    return window;
}

__device__ void copyElements(const unsigned char *source, unsigned char *destination, uint64_t elements,
                             uint64_t bytesPerElement) {
    for (uint64_t e = threadIdx.x; e < elements; e += blockDim.x)
        for (uint64_t b = 0; b < bytesPerElement; ++b)
            destination[e * bytesPerElement + b] = source[e * bytesPerElement + b];
}

template <typename OffsetT>
__global__ void sliceValuesKernel(const unsigned char *inputValues, const OffsetT *inputOffsets,
                                  const OffsetT *outputOffsets, unsigned char *outputValues, uint64_t bytesPerElement,
                                  uint64_t elementsPerValue, uint64_t start, uint64_t length, uint64_t batchSize) {
    for (uint64_t row = blockIdx.x; row < batchSize; row += gridDim.x) {
        const SliceWindow w = sliceWindow(inputOffsets, outputOffsets, row, start, length);
        if (w.count == 0) continue;
        copyElements(inputValues + (w.rowBegin + start) * elementsPerValue * bytesPerElement,
                     outputValues + w.outputRowBegin * elementsPerValue * bytesPerElement, w.count * elementsPerValue,
                     bytesPerElement);
    }
}

template <typename OffsetT>
__global__ void scatterSliceGradientKernel(const OffsetT *inputOffsets, const OffsetT *outputOffsets,
                                           const unsigned char *outputGradient, unsigned char *inputGradient,
                                           uint64_t bytesPerElement, uint64_t elementsPerValue, uint64_t start,
                                           uint64_t length, uint64_t batchSize) {
    for (uint64_t row = blockIdx.x; row < batchSize; row += gridDim.x) {
        const SliceWindow w = sliceWindow(inputOffsets, outputOffsets, row, start, length);
        if (w.count == 0) continue;
        copyElements(outputGradient + w.outputRowBegin * elementsPerValue * bytesPerElement,
                     inputGradient + (w.rowBegin + start) * elementsPerValue * bytesPerElement,
                     w.count * elementsPerValue, bytesPerElement);
    }
}

template <typename OffsetT>
__global__ void zeroActiveInputGradientKernel(const OffsetT *inputOffsets, unsigned char *inputGradient,
                                              uint64_t bytesPerElement, uint64_t elementsPerValue, uint64_t batchSize) {
    for (uint64_t row = blockIdx.x; row < batchSize; row += gridDim.x) {
        const uint64_t rowBegin = inputOffsets[row];
        const uint64_t elements = (static_cast<uint64_t>(inputOffsets[row + 1]) - rowBegin) * elementsPerValue;
        unsigned char *base = inputGradient + rowBegin * elementsPerValue * bytesPerElement;
        for (uint64_t e = threadIdx.x; e < elements; e += blockDim.x)
            for (uint64_t b = 0; b < bytesPerElement; ++b) base[e * bytesPerElement + b] = 0;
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

template <typename OffsetT>
void launchValuesTyped(const Tensor &inputValues, const Tensor &inputOffsets, const Tensor &outputOffsets,
                       Tensor &outputValues, uint64_t start, uint64_t length, uint64_t batchSize, Stream &stream) {
    const uint64_t elements = elementsPerValue(inputValues);
    vexaLaunch(sliceValuesKernel<OffsetT>, dim3(blocksForRows(batchSize)), dim3(kThreadsPerBlock), 0,
               stream.getStream(), bytesOf(inputValues), inputOffsets.getMemPtr<OffsetT>(),
               outputOffsets.getMemPtr<OffsetT>(), bytesOf(outputValues),
               bytesPerElement(inputValues), elements, start, length, batchSize);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename OffsetT>
void launchBackwardTyped(const Tensor &inputOffsets, const Tensor &outputOffsets, const Tensor &outputGradient,
                         Tensor &inputGradient, uint64_t start, uint64_t length, uint64_t batchSize, Stream &stream) {
    const uint64_t elements = elementsPerValue(inputGradient);
    const uint64_t elementBytes = bytesPerElement(inputGradient);
    const dim3 grid(blocksForRows(batchSize)), block(kThreadsPerBlock);
    vexaLaunch(zeroActiveInputGradientKernel<OffsetT>, grid, block, 0, stream.getStream(),
               inputOffsets.getMemPtr<OffsetT>(), bytesOf(inputGradient), elementBytes, elements,
               batchSize);
    VEXA_CHECK_STATUS(cudaGetLastError());
    vexaLaunch(scatterSliceGradientKernel<OffsetT>, grid, block, 0, stream.getStream(),
               inputOffsets.getMemPtr<OffsetT>(), outputOffsets.getMemPtr<OffsetT>(),
               bytesOf(outputGradient), bytesOf(inputGradient), elementBytes,
               elements, start, length, batchSize);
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
                                     Stream &stream) {
    if (length == 0) throw std::invalid_argument("RaggedSequenceSlice length must be greater than zero.");
    validateOffsetsPair(inputOffsets, outputOffsets, batchSize,
                        "RaggedSequenceSlice input/output offsets must share dtype.");
    validateValuesPair(inputValues, outputValues);
    requireSamePlacement(inputValues, inputOffsets, "values/offsets");
    ScopedGpu onStreamGpu(stream.getGpuNum());
    if (inputOffsets.getDataType() == DataType::UINT32)
        launchValuesTyped<uint32_t>(inputValues, inputOffsets, outputOffsets, outputValues, start, length, batchSize,
                                    stream);
    else
        launchValuesTyped<uint64_t>(inputValues, inputOffsets, outputOffsets, outputValues, start, length, batchSize,
                                    stream);
}

void launchRaggedSequenceSliceBackward(const Tensor &inputOffsets, const Tensor &outputOffsets,
                                       const Tensor &outputGradient, Tensor &inputGradient, uint64_t start,
                                       uint64_t length, uint64_t batchSize, Stream &stream) {
    if (length == 0) throw std::invalid_argument("RaggedSequenceSlice backward length must be greater than zero.");
    validateOffsetsPair(inputOffsets, outputOffsets, batchSize,
                        "RaggedSequenceSlice backward input/output offsets must share dtype.");
    validateValuesPair(inputGradient, outputGradient);
    requireSamePlacement(inputGradient, inputOffsets, "gradient/offsets");
    ScopedGpu onStreamGpu(stream.getGpuNum());
    if (inputOffsets.getDataType() == DataType::UINT32)
        launchBackwardTyped<uint32_t>(inputOffsets, outputOffsets, outputGradient, inputGradient, start, length,
                                      batchSize, stream);
    else
        launchBackwardTyped<uint64_t>(inputOffsets, outputOffsets, outputGradient, inputGradient, start, length,
                                      batchSize, stream);
}

}  // namespace VexaImplementation
