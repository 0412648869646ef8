// Device code of the ahead-of-time embedding lookup: one warp per lookup, one element per lane per
// step, so every row width and alignment is served. Blocks are 256 threads (8 warps).
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace VexaImplementation {

namespace EmbeddingScalarDevice {

/// Copies (or zeroes) the rows of lookups [first, n) with stride `stride`, one warp per lookup.
template <typename IndexT, typename ValueT, bool HasPaddingIndex>
__device__ __forceinline__ void gatherRows(const IndexT *__restrict__ indices, const ValueT *__restrict__ weights,
                                           ValueT *__restrict__ output, uint64_t n, uint64_t vocabularySize,
                                           uint64_t embeddingDim, uint64_t paddingIndex) {
    const uint32_t lane = threadIdx.x & 31u;
    const uint64_t stride = static_cast<uint64_t>(gridDim.x) * 8u;
    for (uint64_t token = static_cast<uint64_t>(blockIdx.x) * 8u + (threadIdx.x >> 5); token < n; token += stride) {
        const uint64_t row = static_cast<uint64_t>(indices[token]);
        const bool zeroRow = row >= vocabularySize || (HasPaddingIndex && row == paddingIndex);
        ValueT *outRow = output + token * embeddingDim;
        if (zeroRow) {
            for (uint64_t d = lane; d < embeddingDim; d += 32)
                outRow[d] = ValueT{};
        } else {
            const ValueT *inRow = weights + row * embeddingDim;
            for (uint64_t d = lane; d < embeddingDim; d += 32)
                outRow[d] = inRow[d];
        }
    }
}

}  // namespace EmbeddingScalarDevice

template <typename IndexT, typename ValueT, bool HasPaddingIndex>
__global__ void embeddingForwardWarpScalarFallbackKernel(const IndexT *__restrict__ indices,
                                                         const ValueT *__restrict__ weights, ValueT *__restrict__ output,
                                                         uint64_t num_indices, uint64_t vocabulary_size,
                                                         uint64_t embedding_dim, uint64_t padding_index) {
    EmbeddingScalarDevice::gatherRows<IndexT, ValueT, HasPaddingIndex>(indices, weights, output, num_indices,
                                                                       vocabulary_size, embedding_dim, padding_index);
}

/// The number of lookups, min(active values * elementsPerValue, capacity), is read on the device at
/// every launch; the division guards the product.
template <typename IndexT, typename ValueT, typename ActiveCountT, bool HasPaddingIndex>
__global__ void embeddingForwardWarpScalarFallbackRaggedKernel(
    const IndexT *__restrict__ indices, const ValueT *__restrict__ weights, ValueT *__restrict__ output,
    const ActiveCountT *__restrict__ active_value_count, uint64_t max_num_indices, uint64_t elements_per_value,
    uint64_t vocabulary_size, uint64_t embedding_dim, uint64_t padding_index) {
    const uint64_t activeValues = static_cast<uint64_t>(*active_value_count);
    uint64_t n = activeValues <= max_num_indices / elements_per_value ? activeValues * elements_per_value
                                                                       : max_num_indices;
    n = n < max_num_indices ? n : max_num_indices;
    EmbeddingScalarDevice::gatherRows<IndexT, ValueT, HasPaddingIndex>(indices, weights, output, n, vocabulary_size,
                                                                       embedding_dim, padding_index);
}

}  // namespace VexaImplementation
