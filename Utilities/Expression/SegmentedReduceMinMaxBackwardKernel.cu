// The segmented reduce-min/max backward: zeroing the active prefix of the input gradient and the
// bit-exact scatter of the upstream gradient to the winners; see ReduceMinMaxBackwardKernel.h.
#include "Utilities/Expression/ReduceMinMaxBackwardKernel.h"

#include "Utilities/Common/StatusCheck.h"

#include <VexaPlatform/KernelLaunch.h>

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation {
namespace {

constexpr uint32_t kThreads = 256;
constexpr uint64_t kMaxBlocks = 4096;

uint32_t gridFor(uint64_t work) {
    return static_cast<uint32_t>(std::min<uint64_t>((work + kThreads - 1) / kThreads, kMaxBlocks));
}

// Elements move as raw words of their width: the zero of every gradient type is all zero bits and
// the scatter copies bits, so one member per width serves every type of that width.

template <typename Offset, typename Word>
__global__ void segmentedReduceMinMaxBackwardActivePrefixZeroKernel(const Offset *offsets, Word *gradInput,
                                                                    uint64_t offsetIndex, uint64_t numElements,
                                                                    uint64_t elementsPerValue) {
    const uint64_t capacity = numElements / elementsPerValue;
    const uint64_t published = static_cast<uint64_t>(offsets[offsetIndex]);
    const uint64_t activeRows = published < capacity ? published : capacity;
    const uint64_t zeroed = activeRows * elementsPerValue;
    const uint64_t stride = static_cast<uint64_t>(blockDim.x) * gridDim.x;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < zeroed; i += stride)
        gradInput[i] = Word(0);
}

template <typename Word, typename Index>
__global__ void segmentedReduceMinMaxBackwardScatterKernel(const Word *gradOutput, const Index *winners,
                                                           Word *gradInput, uint64_t numWinners,
                                                           uint64_t numInputElements) {
    const uint64_t stride = static_cast<uint64_t>(blockDim.x) * gridDim.x;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < numWinners; i += stride) {
        const uint64_t j = static_cast<uint64_t>(winners[i]);
        if constexpr (sizeof(Index) == 4)
            if (j == 0xFFFFFFFFull)
                continue;
        if (j >= numInputElements)
            continue;
        gradInput[j] = gradOutput[i];
    }
}

/// The byte width of a gradient type, 0 for a type the family does not take.
uint32_t gradientWidth(DataType type) {
    switch (type) {
        case DataType::FP8_E4M3:
        case DataType::FP8_E5M2:
            return 1;
        case DataType::FP16:
        case DataType::BF16:
            return 2;
        case DataType::FP32:
            return 4;
        case DataType::FP64:
            return 8;
        default:
            return 0;
    }
}

template <typename Offset, typename Word>
void launchTypedSegmentedReduceMinMaxBackwardActivePrefixZero(const void *offsets, uint64_t offsetIndex,
                                                              void *gradInput, uint64_t numElements,
                                                              uint64_t elementsPerValue, cudaStream_t stream) {
    if (numElements == 0)
        return;
    vexaLaunch((segmentedReduceMinMaxBackwardActivePrefixZeroKernel<Offset, Word>), dim3(gridFor(numElements)),
               dim3(kThreads), 0, stream, static_cast<const Offset *>(offsets), static_cast<Word *>(gradInput),
               offsetIndex, numElements, elementsPerValue);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename Offset>
void zeroForWidth(uint32_t width, const void *offsets, uint64_t offsetIndex, void *gradInput, uint64_t numElements,
                  uint64_t elementsPerValue, cudaStream_t stream) {
    switch (width) {
        case 1:
            return launchTypedSegmentedReduceMinMaxBackwardActivePrefixZero<Offset, uint8_t>(
                offsets, offsetIndex, gradInput, numElements, elementsPerValue, stream);
        case 2:
            return launchTypedSegmentedReduceMinMaxBackwardActivePrefixZero<Offset, uint16_t>(
                offsets, offsetIndex, gradInput, numElements, elementsPerValue, stream);
        case 4:
            return launchTypedSegmentedReduceMinMaxBackwardActivePrefixZero<Offset, uint32_t>(
                offsets, offsetIndex, gradInput, numElements, elementsPerValue, stream);
        default:
            return launchTypedSegmentedReduceMinMaxBackwardActivePrefixZero<Offset, uint64_t>(
                offsets, offsetIndex, gradInput, numElements, elementsPerValue, stream);
    }
}

template <typename Word, typename Index>
void launchTypedSegmentedReduceMinMaxBackwardScatter(const void *gradOutput, const void *winners, void *gradInput,
                                                     uint64_t numWinners, uint64_t numInputElements,
                                                     cudaStream_t stream) {
    if (numWinners == 0)
        return;
    vexaLaunch((segmentedReduceMinMaxBackwardScatterKernel<Word, Index>), dim3(gridFor(numWinners)), dim3(kThreads), 0,
               stream, static_cast<const Word *>(gradOutput), static_cast<const Index *>(winners),
               static_cast<Word *>(gradInput), numWinners, numInputElements);
    VEXA_CHECK_STATUS(cudaGetLastError());
}

template <typename Index>
void scatterForWidth(uint32_t width, const void *gradOutput, const void *winners, void *gradInput, uint64_t numWinners,
                     uint64_t numInputElements, cudaStream_t stream) {
    switch (width) {
        case 1:
            return launchTypedSegmentedReduceMinMaxBackwardScatter<uint8_t, Index>(gradOutput, winners, gradInput,
                                                                                 numWinners, numInputElements, stream);
        case 2:
            return launchTypedSegmentedReduceMinMaxBackwardScatter<uint16_t, Index>(gradOutput, winners, gradInput,
                                                                                  numWinners, numInputElements, stream);
        case 4:
            return launchTypedSegmentedReduceMinMaxBackwardScatter<uint32_t, Index>(gradOutput, winners, gradInput,
                                                                                  numWinners, numInputElements, stream);
        default:
            return launchTypedSegmentedReduceMinMaxBackwardScatter<uint64_t, Index>(gradOutput, winners, gradInput,
                                                                                  numWinners, numInputElements, stream);
    }
}

}  // namespace

void launchSegmentedReduceMinMaxBackwardActivePrefixZero(const void *offsets, DataType offsetsType, uint64_t offsetIndex,
                                                         void *gradInput, uint64_t numElements,
                                                         uint64_t elements_per_value, DataType gradInputType,
                                                         cudaStream_t stream) {
    if (offsets == nullptr || gradInput == nullptr)
        throw std::runtime_error("Segmented reduce-min/max backward active-prefix zero received a null tensor pointer.");
    if (elements_per_value == 0)
        throw std::runtime_error("Segmented reduce-min/max backward active-prefix zero requires elements_per_value > 0.");
    if (offsetsType != DataType::UINT32 && offsetsType != DataType::UINT64)
        throw std::runtime_error("Segmented reduce-min/max backward offsets must be UINT32 or UINT64.");
    const uint32_t width = gradientWidth(gradInputType);
    if (width == 0)
        throw std::runtime_error("Segmented reduce-min/max backward active-prefix zero received unsupported dtype.");
    if (offsetsType == DataType::UINT32)
        zeroForWidth<uint32_t>(width, offsets, offsetIndex, gradInput, numElements, elements_per_value, stream);
    else
        zeroForWidth<uint64_t>(width, offsets, offsetIndex, gradInput, numElements, elements_per_value, stream);
}

void launchSegmentedReduceMinMaxBackwardScatter(const void *gradOutput, const void *winnerIndices,
                                                DataType winnerIndicesType, void *gradInput, uint64_t numWinners,
                                                uint64_t numInputElements, DataType gradOutputType,
                                                DataType gradInputType, cudaStream_t stream) {
    if (winnerIndices == nullptr || gradInput == nullptr || gradOutput == nullptr)
        throw std::runtime_error("Segmented reduce-min/max backward scatter received a null tensor pointer.");
    if (gradOutputType != gradInputType)
        throw std::runtime_error("Segmented reduce-min/max backward scatter requires matching gradient dtypes.");
    const uint32_t width = gradientWidth(gradInputType);
    if (width == 0)
        throw std::runtime_error("Segmented reduce-min/max backward scatter received unsupported gradient dtype.");
    if (winnerIndicesType != DataType::UINT32 && winnerIndicesType != DataType::UINT64)
        throw std::runtime_error("Segmented reduce-min/max backward winner indices must be UINT32 or UINT64.");
    if (winnerIndicesType == DataType::UINT32)
        scatterForWidth<uint32_t>(width, gradOutput, winnerIndices, gradInput, numWinners, numInputElements, stream);
    else
        scatterForWidth<uint64_t>(width, gradOutput, winnerIndices, gradInput, numWinners, numInputElements, stream);
}

}  // namespace VexaImplementation
