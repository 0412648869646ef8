// Device code of the batch summations: each item reduced to one value (sumManyToOne), and the
// items added element by element into one item (sumBatch).
#pragma once

#include "Utilities/TensorOperations/Arithmetic/ArithmeticConversions.cuh"

#include <cstdint>

namespace VexaImplementation {

/// One block of 256 threads (8 warps) per item for sumManyToOne; the reduction depends on it.
/// sumBatch: one element of the item per thread, blocks of 256.
struct SumManyToOnePolicy {
    static constexpr uint32_t threads = 256;
    static constexpr uint32_t warps = threads / 32;
};

/// destination[b] = (destination[b] if accumulate) + sum of item b, or its fp32 reciprocal when
/// `invert` (a total of 0 gives +infinity); b = blockIdx.x. `batchSize` is carried but not read.
template <typename A, typename B>
__global__ void sumManyToOne(const A *source, B *destination, uint32_t numElementsPerBatchItem, uint32_t batchSize,
                             bool invert, bool accumulate) {
    (void)batchSize;
    __shared__ float warpSums[SumManyToOnePolicy::warps];
    const uint64_t item = blockIdx.x;
    const uint32_t thread = threadIdx.x;
    float partial = 0.0f;
    if (thread == 0 && accumulate)
        partial = ArithmeticConversions::toFloat(destination[item]);
    const A *itemSource = source + item * numElementsPerBatchItem;
    for (uint64_t i = thread; i < numElementsPerBatchItem; i += SumManyToOnePolicy::threads)
        partial += ArithmeticConversions::toFloat(itemSource[i]);

    for (uint32_t offset = 16; offset > 0; offset /= 2)
        partial += __shfl_down_sync(0xffffffffu, partial, offset);
    const uint32_t lane = thread % 32;
    const uint32_t warp = thread / 32;
    if (lane == 0)
        warpSums[warp] = partial;
    __syncthreads();
    if (warp != 0)
        return;
    float total = lane < SumManyToOnePolicy::warps ? warpSums[lane] : 0.0f;
    for (uint32_t offset = SumManyToOnePolicy::warps / 2; offset > 0; offset /= 2)
        total += __shfl_down_sync(0xffffffffu, total, offset);
    if (lane == 0)
        destination[item] = ArithmeticConversions::fromFloat<B>(invert ? __fdiv_rn(1.0f, total) : total);
}

/// destination[i] = (destination[i] if accumulate) + source[0 * n + i] + source[1 * n + i] + ...,
/// items added in order in fp32; i = 256 * blockIdx.x + threadIdx.x.
template <typename A, typename B>
__global__ void sumBatch(const A *source, B *destination, uint32_t numElementsPerBatchItem, uint32_t batchSize,
                         bool accumulate) {
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * SumManyToOnePolicy::threads + threadIdx.x;
    if (i >= numElementsPerBatchItem)
        return;
    float accumulator = accumulate ? ArithmeticConversions::toFloat(destination[i]) : 0.0f;
    for (uint64_t item = 0; item < batchSize; ++item)
        accumulator += ArithmeticConversions::toFloat(source[item * numElementsPerBatchItem + i]);
    destination[i] = ArithmeticConversions::fromFloat<B>(accumulator);
}

}  // namespace VexaImplementation
