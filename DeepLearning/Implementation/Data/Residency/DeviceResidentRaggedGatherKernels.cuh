// The ragged value gather kernel and its launchers, included by the files that instantiate them for
// one destination offset type each.
#pragma once

#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRaggedGatherLaunch.h"
#include "DeepLearning/Implementation/Data/Residency/DeviceResidentRowCopy.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/TensorOperations/Copy/SpanCopy.cuh"

#include <VexaPlatform/KernelLaunch.h>

namespace VexaImplementation::DeviceResidentRaggedGather {

/// The reference's first 64-bit word (the example's first value), read in words the record layout
/// keeps aligned and joined little-endian.
template <typename ReferenceWordType>
__device__ __forceinline__ uint64_t readFirstValueIndex(const unsigned char *reference) {
    const auto *words = reinterpret_cast<const ReferenceWordType *>(reference);
    uint64_t value = 0;
    for (unsigned int w = 0; w < 8 / sizeof(ReferenceWordType); ++w)
        value |= static_cast<uint64_t>(__ldg(words + w)) << (8 * sizeof(ReferenceWordType) * w);
    return value;
}

template <typename OffsetType, typename ReferenceWordType, typename RowCountType, unsigned int RowsPerCta>
__global__ void __launch_bounds__(SpanCopy::kBlockThreads)
    gatherRaggedValuesKernel(const unsigned char *records, const unsigned char *packedValues,
                             const uint64_t *rowIndices, const OffsetType *destinationOffsets, uint64_t numExamples,
                             uint64_t recordSizeBytes, uint64_t referenceOffsetBytes, uint64_t storedValueCount,
                             uint64_t valueBytes, RowCountType logicalRows, unsigned char *destinationValues,
                             uint32_t *rowErrorWord) {
    SpanCopy::copySpansOfBlock<RowCountType, RowsPerCta>(logicalRows, [&](RowCountType row) {
        const uint64_t start = __ldg(destinationOffsets + row), end = __ldg(destinationOffsets + row + 1);
        if (end <= start) return SpanCopy::emptySpanCopyEntry();
        const uint64_t count = end - start;
        unsigned char *destination = destinationValues + start * valueBytes;
        const uint64_t example = __ldg(rowIndices + row);
        if (example >= numExamples) {
            if (rowErrorWord != nullptr) atomicOr(rowErrorWord, DeviceResidentRowCopy::InvalidRowIndex);
            return SpanCopy::spanClearEntry(destination, count * valueBytes);
        }
        const uint64_t first = readFirstValueIndex<ReferenceWordType>(records + example * recordSizeBytes +
                                                                      referenceOffsetBytes);
        if (first > storedValueCount || count > storedValueCount - first) {
            if (rowErrorWord != nullptr) atomicOr(rowErrorWord, DeviceResidentRowCopy::ValueRunOutsideSource);
            return SpanCopy::spanClearEntry(destination, count * valueBytes);
        }
        return SpanCopy::spanCopyEntry(packedValues + first * valueBytes, destination, count * valueBytes);
    });
}

template <typename OffsetType, typename ReferenceWordType, typename RowCountType>
void launchGatherGroupedFor(const RaggedGatherArguments &a, uint32_t rowsPerBlock, cudaStream_t stream) {
    SpanCopy::dispatchSpansPerCta(rowsPerBlock, "Invalid device-resident ragged rows-per-CTA selection.", [&](auto rows) {
        constexpr unsigned int RowsPerCta = decltype(rows)::value;
        VEXA_CHECK_STATUS(SpanCopy::cudaErrorPendingBeforeLaunch());
        vexaLaunch((gatherRaggedValuesKernel<OffsetType, ReferenceWordType, RowCountType, RowsPerCta>),
                   SpanCopy::spanGrid(a.logicalRows, RowsPerCta), dim3(SpanCopy::kBlockThreads), 0, stream, a.records,
                   a.packedValues, a.rowIndices, static_cast<const OffsetType *>(a.destinationOffsets), a.numExamples,
                   a.recordSizeBytes, a.referenceOffsetBytes, a.storedValueCount, a.valueBytes,
                   static_cast<RowCountType>(a.logicalRows), a.destinationValues, a.rowErrorWord);
        VEXA_CHECK_STATUS(cudaGetLastError());
    });
}

template <typename OffsetType, typename ReferenceWordType>
void launchForReferenceWord(const RaggedGatherArguments &a, uint64_t batchSize, uint32_t rowsPerBlock,
                            cudaStream_t stream) {
    if (batchSize <= 0xFFFFFFFFull)
        launchGatherGroupedFor<OffsetType, ReferenceWordType, uint32_t>(a, rowsPerBlock, stream);
    else
        launchGatherGroupedFor<OffsetType, ReferenceWordType, uint64_t>(a, rowsPerBlock, stream);
}

template <typename OffsetType>
void launchTyped(const RaggedGatherArguments &a, uint64_t batchSize, uint32_t rowsPerBlock, cudaStream_t stream) {
    const uint64_t layout = reinterpret_cast<uintptr_t>(a.records) | a.recordSizeBytes | a.referenceOffsetBytes;
    if (layout % 8 == 0)
        launchForReferenceWord<OffsetType, uint64_t>(a, batchSize, rowsPerBlock, stream);
    else if (layout % 4 == 0)
        launchForReferenceWord<OffsetType, uint32_t>(a, batchSize, rowsPerBlock, stream);
    else if (layout % 2 == 0)
        launchForReferenceWord<OffsetType, uint16_t>(a, batchSize, rowsPerBlock, stream);
    else
        launchForReferenceWord<OffsetType, uint8_t>(a, batchSize, rowsPerBlock, stream);
}

}  // namespace VexaImplementation::DeviceResidentRaggedGather
