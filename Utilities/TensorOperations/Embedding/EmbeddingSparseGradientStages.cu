// Sort pairs, row sort, run-length encoding and run-offset scan of the sparse embedding gradient
// (see EmbeddingSparseGradientStages.h and Note [Sparse embedding gradient pipeline]).
#include "Utilities/TensorOperations/Embedding/EmbeddingSparseGradientStages.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/StatusCheck.h"

#include <VexaPlatform/KernelLaunch.h>

#include <cub/device/device_radix_sort.cuh>
#include <cub/device/device_run_length_encode.cuh>
#include <cub/device/device_scan.cuh>
#include <cuda_runtime.h>

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

int checkedCubItems(uint64_t count, const std::string &label) {
    if (count > 2147483647ull)
        throw std::invalid_argument("Embedding sparse-gradient " + label +
                                    " exceeds CUB's int item-count limit in this backend slice.");
    return static_cast<int>(count);
}

uint64_t checkedProduct(uint64_t a, uint64_t b, const std::string &label) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
        throw std::overflow_error("Embedding sparse-gradient " + label + " exceeds uint64_t range.");
    return a * b;
}

namespace {

constexpr uint32_t kPairThreads = 256;

__device__ __forceinline__ uint64_t sortKey(uint64_t v, uint64_t vocabularySize, uint64_t paddingIndex,
                                            bool hasPaddingIndex) {
    const bool valid = v < vocabularySize && (!hasPaddingIndex || v != paddingIndex);
    return valid ? v : vocabularySize;
}

template <typename IndexT, typename RowT>
__global__ void materializeEmbeddingSparseGradientSortPairsKernel(const IndexT *indices, RowT *rowKeys,
                                                                  uint32_t *tokenIds, uint64_t numTokens,
                                                                  uint64_t vocabularySize, uint64_t paddingIndex,
                                                                  bool hasPaddingIndex) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= numTokens)
        return;
    rowKeys[i] = static_cast<RowT>(sortKey(static_cast<uint64_t>(indices[i]), vocabularySize, paddingIndex, hasPaddingIndex));
    tokenIds[i] = static_cast<uint32_t>(i);
}

/// Slots past the active prefix take the sentinel and their indices are not read.
template <typename IndexT, typename RowT, typename ActiveCountT>
__global__ void materializeEmbeddingSparseGradientSortPairsRaggedKernel(
    const IndexT *indices, RowT *rowKeys, uint32_t *tokenIds, const ActiveCountT *activeValueCount, uint64_t numTokens,
    uint64_t elementsPerValue, uint64_t vocabularySize, uint64_t paddingIndex, bool hasPaddingIndex) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= numTokens)
        return;
    const uint64_t active = static_cast<uint64_t>(activeValueCount[0]);
    const uint64_t capacityValues = numTokens / elementsPerValue;
    const uint64_t activeTokens = active > capacityValues ? numTokens : active * elementsPerValue;
    const uint64_t key = i < activeTokens
                             ? sortKey(static_cast<uint64_t>(indices[i]), vocabularySize, paddingIndex, hasPaddingIndex)
                             : vocabularySize;
    rowKeys[i] = static_cast<RowT>(key);
    tokenIds[i] = static_cast<uint32_t>(i);
}

dim3 pairGrid(uint64_t numTokens) { return dim3(static_cast<uint32_t>((numTokens + kPairThreads - 1) / kPairThreads)); }

template <typename IndexT, typename RowT>
void launchMaterializeSortPairsTyped(const Tensor &indices, PreparedEmbeddingSparseGradient &prepared, Stream stream) {
    vexaLaunch((materializeEmbeddingSparseGradientSortPairsKernel<IndexT, RowT>), pairGrid(prepared.numTokens),
               dim3(kPairThreads), 0, stream.getStream(), indices.getMemPtr<IndexT>(), prepared.rowKeys.getMemPtr<RowT>(),
               prepared.tokenIds.getMemPtr<uint32_t>(), prepared.numTokens, prepared.vocabularySize,
               prepared.paddingIndex, prepared.hasPaddingIndex);
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

template <typename IndexT, typename RowT, typename ActiveCountT>
void launchMaterializeSortPairsRaggedTyped(const Tensor &indices, PreparedEmbeddingSparseGradient &prepared,
                                           Stream stream) {
    VEXA_CHECK(prepared.raggedRuntimeExtent.has_value());
    const RaggedRuntimeExtent &extent = *prepared.raggedRuntimeExtent;
    vexaLaunch((materializeEmbeddingSparseGradientSortPairsRaggedKernel<IndexT, RowT, ActiveCountT>),
               pairGrid(prepared.numTokens), dim3(kPairThreads), 0, stream.getStream(), indices.getMemPtr<IndexT>(),
               prepared.rowKeys.getMemPtr<RowT>(), prepared.tokenIds.getMemPtr<uint32_t>(),
               extent.activeValueCount.getMemPtr<ActiveCountT>(), prepared.numTokens, extent.elementsPerValue,
               prepared.vocabularySize, prepared.paddingIndex, prepared.hasPaddingIndex);
    VEXA_CHECK_STATUS(cudaPeekAtLastError());
}

template <typename IndexT, typename RowT>
void launchMaterializeSortPairsRaggedForActiveCountType(const Tensor &indices, PreparedEmbeddingSparseGradient &prepared,
                                                        Stream stream) {
    VEXA_CHECK(prepared.raggedRuntimeExtent.has_value());
    const DataType countType = prepared.raggedRuntimeExtent->activeValueCount.getDataType();
    if (countType == DataType::UINT32)
        launchMaterializeSortPairsRaggedTyped<IndexT, RowT, uint32_t>(indices, prepared, stream);
    else if (countType == DataType::UINT64)
        launchMaterializeSortPairsRaggedTyped<IndexT, RowT, uint64_t>(indices, prepared, stream);
    else
        VexaError::throwUnreachable(__FILE__, __LINE__, "launchMaterializeSortPairsRaggedForActiveCountType");
}

template <typename IndexT, typename RowT>
void launchForIndexType(const Tensor &indices, PreparedEmbeddingSparseGradient &prepared, Stream stream) {
    if (prepared.raggedRuntimeExtent.has_value())
        launchMaterializeSortPairsRaggedForActiveCountType<IndexT, RowT>(indices, prepared, stream);
    else
        launchMaterializeSortPairsTyped<IndexT, RowT>(indices, prepared, stream);
}

template <typename RowT>
void launchMaterializeSortPairsForRowType(const Tensor &indices, PreparedEmbeddingSparseGradient &prepared,
                                          Stream stream) {
    switch (prepared.indexDataType) {
    case DataType::UINT8: return launchForIndexType<uint8_t, RowT>(indices, prepared, stream);
    case DataType::UINT16: return launchForIndexType<uint16_t, RowT>(indices, prepared, stream);
    case DataType::UINT32: return launchForIndexType<uint32_t, RowT>(indices, prepared, stream);
    case DataType::UINT64: return launchForIndexType<uint64_t, RowT>(indices, prepared, stream);
    default: throw std::runtime_error("Prepared Embedding sparse-gradient producer has unsupported index dtype.");
    }
}

/// Calls `body` with a value of the record's row key type.
template <typename Body>
void dispatchRowType(DataType rowDataType, Body &&body) {
    switch (rowDataType) {
    case DataType::UINT16: return body(uint16_t{});
    case DataType::UINT32: return body(uint32_t{});
    case DataType::UINT64: return body(uint64_t{});
    default: throw std::runtime_error("Prepared Embedding sparse-gradient producer has unsupported row dtype.");
    }
}

}  // namespace

void launchMaterializeSortPairs(const Tensor &indices, PreparedEmbeddingSparseGradient &prepared, Stream stream) {
    dispatchRowType(prepared.rowDataType, [&](auto row) {
        launchMaterializeSortPairsForRowType<decltype(row)>(indices, prepared, stream);
    });
}

void sortPairs(PreparedEmbeddingSparseGradient &prepared, int cubItems, Stream stream) {
    dispatchRowType(prepared.rowDataType, [&](auto row) {
        using RowT = decltype(row);
        VEXA_CHECK_STATUS(cub::DeviceRadixSort::SortPairs(
            prepared.sortTempStorage.getMemPtr<void>(), prepared.sortTempBytes, prepared.rowKeys.getMemPtr<RowT>(),
            prepared.sortedRowKeys.getMemPtr<RowT>(), prepared.tokenIds.getMemPtr<uint32_t>(),
            prepared.sortedTokenIds.getMemPtr<uint32_t>(), cubItems, 0, 8 * static_cast<int>(sizeof(RowT)),
            stream.getStream()));
    });
}

void rleRows(PreparedEmbeddingSparseGradient &prepared, SparseRowGradient &outputGradient, int cubItems, Stream stream) {
    dispatchRowType(prepared.rowDataType, [&](auto row) {
        using RowT = decltype(row);
        VEXA_CHECK_STATUS(cub::DeviceRunLengthEncode::Encode(
            prepared.rleTempStorage.getMemPtr<void>(), prepared.rleTempBytes, prepared.sortedRowKeys.getMemPtr<RowT>(),
            outputGradient.rows.getMemPtr<RowT>(), prepared.runCounts.getMemPtr<uint32_t>(),
            prepared.numRuns.getMemPtr<uint32_t>(), cubItems, stream.getStream()));
    });
}

void scanRunOffsets(PreparedEmbeddingSparseGradient &prepared, int cubItems, Stream stream) {
    VEXA_CHECK_STATUS(cub::DeviceScan::ExclusiveSum(prepared.scanTempStorage.getMemPtr<void>(), prepared.scanTempBytes,
                                                    prepared.runCounts.getMemPtr<uint32_t>(),
                                                    prepared.runOffsets.getMemPtr<uint32_t>(), cubItems,
                                                    stream.getStream()));
}

void queryEmbeddingSparseGradientTempBytes(PreparedEmbeddingSparseGradient &prepared, SparseRowGradient &outputGradient,
                                           int cubItems) {
    dispatchRowType(prepared.rowDataType, [&](auto row) {
        using RowT = decltype(row);
        size_t bytes = 0;
        VEXA_CHECK_STATUS(cub::DeviceRadixSort::SortPairs(
            nullptr, bytes, prepared.rowKeys.getMemPtr<RowT>(), prepared.sortedRowKeys.getMemPtr<RowT>(),
            prepared.tokenIds.getMemPtr<uint32_t>(), prepared.sortedTokenIds.getMemPtr<uint32_t>(), cubItems, 0,
            8 * static_cast<int>(sizeof(RowT))));
        prepared.sortTempBytes = bytes;
        bytes = 0;
        VEXA_CHECK_STATUS(cub::DeviceRunLengthEncode::Encode(
            nullptr, bytes, prepared.sortedRowKeys.getMemPtr<RowT>(), outputGradient.rows.getMemPtr<RowT>(),
            prepared.runCounts.getMemPtr<uint32_t>(), prepared.numRuns.getMemPtr<uint32_t>(), cubItems));
        prepared.rleTempBytes = bytes;
    });
    size_t bytes = 0;
    VEXA_CHECK_STATUS(cub::DeviceScan::ExclusiveSum(nullptr, bytes, prepared.runCounts.getMemPtr<uint32_t>(),
                                                    prepared.runOffsets.getMemPtr<uint32_t>(), cubItems));
    prepared.scanTempBytes = bytes;
}

}  // namespace VexaImplementation
