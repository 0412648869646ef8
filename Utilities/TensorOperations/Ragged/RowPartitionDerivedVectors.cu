// Vectors derived from row-partition offsets on the GPU: row lengths, checked INT32 lengths, row ids
// and rotary-position ids; see RowPartition.h.
#include "Utilities/TensorOperations/Ragged/RowPartition.h"

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/StatusCheck.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/Ragged/RowPartitionChecks.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cuda_runtime.h>

#include <stdexcept>

namespace VexaImplementation {
namespace {

using namespace RowPartitionDetail;

constexpr unsigned int kThreads = 256;

template <typename Offset>
const Offset *offsetsAddress(const Tensor &offsets) {
    if constexpr (sizeof(Offset) == 4)
        return offsets.getMemPtr<unsigned int>();
    else
        return offsets.getMemPtr<unsigned long>();
}

/// One thread per row; a decrease wraps around in the offsets' width (the offsets are trusted).
template <typename Offset, typename Length>
__global__ void offsetsToLengthsKernel(const Offset *offsets, Length *lengths, uint64_t batchSize) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= batchSize)
        return;
    lengths[i] = static_cast<Length>(offsets[i + 1] - offsets[i]);
}

/// One thread per row: the row's INT32 length, or 0 and an error bit for a row that breaks the
/// partition's contract.
template <typename Offset>
__global__ void offsetsToInt32LengthsCheckedKernel(const Offset *offsets, int32_t *int32Lengths, uint32_t *errorWord,
                                                   uint64_t batchSize, uint64_t maxTotalValues,
                                                   uint64_t maxValuesPerRow) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i == 0 && offsets[0] != 0)
        atomicOr(errorWord, rowPartitionErrorBit(RowPartitionValidationError::FirstOffsetNotZero));
    if (i >= batchSize)
        return;
    const uint64_t start = offsets[i], end = offsets[i + 1];
    if (end < start) {
        atomicOr(errorWord, rowPartitionErrorBit(RowPartitionValidationError::OffsetsDecrease));
        int32Lengths[i] = 0;
        return;
    }
    if (start > maxTotalValues || end > maxTotalValues) {
        atomicOr(errorWord, rowPartitionErrorBit(RowPartitionValidationError::OffsetExceedsMaxTotalValues));
        int32Lengths[i] = 0;
        return;
    }
    const uint64_t length = end - start;
    bool refused = false;
    if (length > maxValuesPerRow) {
        atomicOr(errorWord, rowPartitionErrorBit(RowPartitionValidationError::RowLengthExceedsMaxValuesPerRow));
        refused = true;
    }
    if (length >= (1ull << 31)) {
        atomicOr(errorWord, rowPartitionErrorBit(RowPartitionValidationError::RowLengthExceedsInt32));
        refused = true;
    }
    int32Lengths[i] = refused ? 0 : static_cast<int32_t>(length);
}

/// Runs after the checked kernel on the same stream: any violation anywhere zeroes every length.
__global__ void zeroInt32LengthsOnValidationErrorKernel(int32_t *int32Lengths, const uint32_t *errorWord,
                                                        uint64_t batchSize) {
    if (*errorWord == 0)
        return;
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i < batchSize)
        int32Lengths[i] = 0;
}

/// One block per row, consecutive threads on consecutive positions, bounded by maxTotalValues.
template <typename Offset, typename RowId>
__global__ void offsetsToRowIdsKernel(const Offset *offsets, RowId *rowIds, uint64_t batchSize,
                                      uint64_t maxTotalValues) {
    const uint64_t r = blockIdx.x;
    if (r >= batchSize)
        return;
    const uint64_t start = offsets[r];
    const uint64_t next = offsets[r + 1];
    const uint64_t end = next < maxTotalValues ? next : maxTotalValues;
    for (uint64_t v = start + threadIdx.x; v < end; v += blockDim.x)
        rowIds[v] = static_cast<RowId>(r);
}

/// One block per row: position base + (v - start) of every value v of the row, as FP32.
template <typename Offset>
__global__ void offsetsToRopePositionIdsKernel(const Offset *offsets, const int32_t *rowPositionOffsets,
                                               int64_t ropePositionOffset, float *positionIds, uint64_t batchSize,
                                               uint64_t maxTotalValues) {
    const uint64_t r = blockIdx.x;
    if (r >= batchSize)
        return;
    const uint64_t start = offsets[r];
    const uint64_t next = offsets[r + 1];
    const uint64_t end = next < maxTotalValues ? next : maxTotalValues;
    const int64_t base = rowPositionOffsets != nullptr ? static_cast<int64_t>(rowPositionOffsets[r]) : ropePositionOffset;
    const uint64_t first = start < maxTotalValues ? start : maxTotalValues;
    for (uint64_t v = first + threadIdx.x; v < end; v += blockDim.x) {
        // Two's-complement arithmetic in 64 bits, then one rounding to FP32.
        const int64_t position = static_cast<int64_t>(static_cast<uint64_t>(base) + (v - start));
        positionIds[v] = static_cast<float>(position);
    }
}

template <typename Offset>
struct OffsetsToLengthsFn {
    const Tensor &offsets;
    Tensor &lengths;
    uint64_t batchSize;
    Stream &stream;

    void operator()() const {
        if (batchSize == 0)
            return;
        if (batchSize + 255 >= (1ull << 40))
            throw std::invalid_argument("row partition offsetsToLengths grid exceeds CUDA 1D grid limit.");
        const auto blocks = static_cast<unsigned int>((batchSize + 255) / 256);
        auto *out = static_cast<Offset *>(lengths.getMemPtr<void>());
        vexaLaunch((offsetsToLengthsKernel<Offset, Offset>), dim3(blocks), dim3(kThreads), 0, stream.getStream(),
                   offsetsAddress<Offset>(offsets), out, batchSize);
        VEXA_CHECK_STATUS(cudaGetLastError());
    }
};

template <typename Offset>
struct OffsetsToInt32LengthsCheckedFn {
    const Tensor &offsets;
    Tensor &int32Lengths;
    Tensor &validationErrorBits;
    uint64_t batchSize, maxTotalValues, maxValuesPerRow;
    Stream &stream;

    void operator()() const {
        if (batchSize == 0)
            return;
        if (batchSize + 255 >= (1ull << 40))
            throw std::invalid_argument("row partition checked offsetsToInt32Lengths grid exceeds CUDA 1D grid limit.");
        const auto blocks = static_cast<unsigned int>((batchSize + 255) / 256);
        auto *lengths = int32Lengths.getMemPtr<int32_t>();
        auto *word = static_cast<uint32_t *>(validationErrorBits.getMemPtr<void>());
        vexaLaunch(offsetsToInt32LengthsCheckedKernel<Offset>, dim3(blocks), dim3(kThreads), 0, stream.getStream(),
                   offsetsAddress<Offset>(offsets), lengths, word, batchSize, maxTotalValues, maxValuesPerRow);
        VEXA_CHECK_STATUS(cudaGetLastError());
        vexaLaunch(zeroInt32LengthsOnValidationErrorKernel, dim3(blocks), dim3(kThreads), 0, stream.getStream(),
                   lengths, static_cast<const uint32_t *>(word), batchSize);
        VEXA_CHECK_STATUS(cudaGetLastError());
    }
};

template <typename Offset, typename RowId>
struct OffsetsToRowIdsFn {
    const Tensor &offsets;
    Tensor &rowIds;
    uint64_t batchSize, maxTotalValues;
    Stream &stream;

    void operator()() const {
        if (batchSize == 0 || maxTotalValues == 0)
            return;
        if (batchSize >= (1ull << 32))
            throw std::invalid_argument("row partition offsetsToRowIds grid exceeds CUDA 1D grid limit.");
        vexaLaunch((offsetsToRowIdsKernel<Offset, RowId>), dim3(static_cast<unsigned int>(batchSize)), dim3(kThreads),
                   0, stream.getStream(), offsetsAddress<Offset>(offsets),
                   static_cast<RowId *>(rowIds.getMemPtr<void>()), batchSize, maxTotalValues);
        VEXA_CHECK_STATUS(cudaGetLastError());
    }
};

template <typename Offset>
void dispatchRowIdDType(const Tensor &offsets, Tensor &rowIds, uint64_t batchSize, uint64_t maxTotalValues,
                        Stream &stream) {
    if (rowIds.getDataType() == DataType::UINT32)
        OffsetsToRowIdsFn<Offset, uint32_t>{offsets, rowIds, batchSize, maxTotalValues, stream}();
    else
        OffsetsToRowIdsFn<Offset, uint64_t>{offsets, rowIds, batchSize, maxTotalValues, stream}();
}

template <typename Offset>
struct OffsetsToRopePositionIdsFn {
    const Tensor &offsets;
    const Tensor *rowPositionOffsets;
    int64_t ropePositionOffset;
    Tensor &positionIds;
    uint64_t batchSize, maxTotalValues;
    Stream &stream;

    void operator()() const {
        if (maxTotalValues == 0)
            return;
        if (batchSize > 4294967294ull)
            throw std::invalid_argument("ragged RoPE position-id grid exceeds CUDA 1D grid limit.");
        if (batchSize == 0)
            return;
        const int32_t *perRow = rowPositionOffsets != nullptr ? rowPositionOffsets->getMemPtr<int32_t>() : nullptr;
        vexaLaunch(offsetsToRopePositionIdsKernel<Offset>, dim3(static_cast<unsigned int>(batchSize)), dim3(kThreads),
                   0, stream.getStream(), offsetsAddress<Offset>(offsets), perRow, ropePositionOffset,
                   positionIds.getMemPtr<float>(), batchSize, maxTotalValues);
        VEXA_CHECK_STATUS(cudaGetLastError());
    }
};

bool offsets32(const Tensor &offsets) { return offsets.getDataType() == DataType::UINT32; }

}  // namespace

void rowPartitionOffsetsToLengths(const Tensor &offsets, Tensor &lengths, uint64_t batchSize, Stream &stream) {
    validateOffsetsAndLengths(offsets, lengths, batchSize);
    if (offsets32(offsets))
        OffsetsToLengthsFn<uint32_t>{offsets, lengths, batchSize, stream}();
    else
        OffsetsToLengthsFn<uint64_t>{offsets, lengths, batchSize, stream}();
}

void rowPartitionOffsetsToInt32LengthsChecked(const Tensor &offsets, Tensor &int32Lengths,
                                              Tensor &validationErrorBits, uint64_t batchSize,
                                              uint64_t maxTotalValues, uint64_t maxValuesPerRow, Stream &stream) {
    validateOffsetsAndInt32LengthsChecked(offsets, int32Lengths, validationErrorBits, batchSize, maxTotalValues);
    validationErrorBits.fill(0.0, stream);
    if (offsets32(offsets))
        OffsetsToInt32LengthsCheckedFn<uint32_t>{offsets, int32Lengths, validationErrorBits, batchSize,
                                                 maxTotalValues, maxValuesPerRow, stream}();
    else
        OffsetsToInt32LengthsCheckedFn<uint64_t>{offsets, int32Lengths, validationErrorBits, batchSize,
                                                 maxTotalValues, maxValuesPerRow, stream}();
}

void rowPartitionOffsetsToRowIds(const Tensor &offsets, Tensor &rowIds, uint64_t batchSize, uint64_t maxTotalValues,
                                 Stream &stream) {
    validateOffsetsAndRowIds(offsets, rowIds, batchSize, maxTotalValues);
    if (offsets32(offsets))
        dispatchRowIdDType<uint32_t>(offsets, rowIds, batchSize, maxTotalValues, stream);
    else
        dispatchRowIdDType<uint64_t>(offsets, rowIds, batchSize, maxTotalValues, stream);
}

void rowPartitionOffsetsToRopePositionIds(const Tensor &offsets, const Tensor *rowPositionOffsets,
                                          int64_t ropePositionOffset, Tensor &positionIds, uint64_t batchSize,
                                          uint64_t maxTotalValues, Stream &stream) {
    validateOffsetsAndRopePositionIds(offsets, rowPositionOffsets, positionIds, batchSize, maxTotalValues);
    if (offsets32(offsets))
        OffsetsToRopePositionIdsFn<uint32_t>{offsets, rowPositionOffsets, ropePositionOffset, positionIds, batchSize,
                                             maxTotalValues, stream}();
    else
        OffsetsToRopePositionIdsFn<uint64_t>{offsets, rowPositionOffsets, ropePositionOffset, positionIds, batchSize,
                                             maxTotalValues, stream}();
}

}  // namespace VexaImplementation
