// Device code of the value reductions over a reduction walk: one thread, one warp or one
// block per output, and a two-pass split of a single long reduction over many blocks. Every
// element is widened to fp32 and pre-transformed, combined in fp32 from the operation's identity,
// and finished (Post, then the scale) into the typed store (CubReductionOperations.cuh).
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionLaunchPlan.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"

#include <cub/block/block_reduce.cuh>
#include <cub/warp/warp_reduce.cuh>

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>

#include <cstdint>

namespace VexaImplementation::CubReductionKernels {

using CubReductionInternal::CubReductionPolicy;
using CubReductionInternal::ReductionWalk;

__device__ __forceinline__ uint64_t outputBase(const ReductionWalk &walk, uint64_t output) {
    uint64_t base = 0;
    for (uint32_t k = walk.levels; k-- > 0;) {
        base += (output % walk.extent[k]) * walk.stride[k];
        output /= walk.extent[k];
    }
    return base;
}

/// Folds the elements [begin, end) of one output's reduction, `lane` of `lanes` taking runs of
/// itemsPerLane consecutive reduction indices.
template <typename In, typename Op, typename Pre>
__device__ __forceinline__ float foldRange(const In *input, uint64_t base, uint64_t stride, uint64_t begin,
                                           uint64_t end, uint32_t lane, uint32_t lanes, Op combine, float initial,
                                           Pre pre) {
    constexpr uint32_t items = CubReductionPolicy::itemsPerLane;
    // One accumulator per item of a run: independent chains, combined once at the end.
    float accumulators[items];
    for (uint32_t k = 0; k < items; ++k)
        accumulators[k] = initial;
    const uint64_t step = static_cast<uint64_t>(lanes) * items;
    uint64_t r = begin + static_cast<uint64_t>(lane) * items;
    for (; r + items <= end; r += step)
        for (uint32_t k = 0; k < items; ++k)
            accumulators[k] =
                foldElementFp32(combine, pre, accumulators[k], loadInputAsFp32(input[base + (r + k) * stride]));
    for (uint64_t i = r; i < end && i < r + items; ++i)
        accumulators[i - r] =
            foldElementFp32(combine, pre, accumulators[i - r], loadInputAsFp32(input[base + i * stride]));
    float accumulator = accumulators[0];
    for (uint32_t k = 1; k < items; ++k)
        accumulator = combine(accumulator, accumulators[k]);
    return accumulator;
}

template <typename In, typename Op, typename Pre, typename Post>
__global__ void reduceThreadPerOutputKernel(const In *input, ReductionWalk walk, FinalizeAndStoreRuntimeFp32<Post> store,
                                            Op combine, float initial, Pre pre) {
    for (uint64_t o = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; o < walk.outputs;
         o += static_cast<uint64_t>(gridDim.x) * blockDim.x) {
        const uint64_t base = outputBase(walk, o);
        float accumulator = initial;
        for (uint64_t r = 0; r < walk.reduction; ++r)
            accumulator =
                foldElementFp32(combine, pre, accumulator, loadInputAsFp32(input[base + r * walk.reductionStride]));
        store(o, accumulator);
    }
}

template <typename In, typename Op, typename Pre, typename Post>
__global__ void reduceWarpPerOutputKernel(const In *input, ReductionWalk walk, FinalizeAndStoreRuntimeFp32<Post> store,
                                          Op combine, float initial, Pre pre) {
    using WarpReduce = cub::WarpReduce<float>;
    __shared__ typename WarpReduce::TempStorage storage[CubReductionPolicy::warpsPerBlock];
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    for (uint64_t o = static_cast<uint64_t>(blockIdx.x) * CubReductionPolicy::warpsPerBlock + warp; o < walk.outputs;
         o += static_cast<uint64_t>(gridDim.x) * CubReductionPolicy::warpsPerBlock) {
        const float partial =
            foldRange(input, outputBase(walk, o), walk.reductionStride, 0, walk.reduction, lane, 32, combine, initial, pre);
        const float total = WarpReduce(storage[warp]).Reduce(partial, combine);
        if (lane == 0)
            store(o, total);
    }
}

template <typename In, typename Op, typename Pre, typename Post>
__global__ void reduceBlockPerOutputKernel(const In *input, ReductionWalk walk, FinalizeAndStoreRuntimeFp32<Post> store,
                                           Op combine, float initial, Pre pre) {
    using BlockReduce = cub::BlockReduce<float, CubReductionPolicy::threads>;
    __shared__ typename BlockReduce::TempStorage storage;
    for (uint64_t o = blockIdx.x; o < walk.outputs; o += gridDim.x) {
        const float partial = foldRange(input, outputBase(walk, o), walk.reductionStride, 0, walk.reduction, threadIdx.x,
                                        CubReductionPolicy::threads, combine, initial, pre);
        const float total = BlockReduce(storage).Reduce(partial, combine);
        if (threadIdx.x == 0)
            store(o, total);
        __syncthreads();
    }
}

/// First pass of a split single reduction: block b folds its chunk into partials[b].
template <typename In, typename Op, typename Pre>
__global__ void reduceSplitPartialsKernel(const In *input, ReductionWalk walk, uint64_t chunk, float *partials,
                                          Op combine, float initial, Pre pre) {
    using BlockReduce = cub::BlockReduce<float, CubReductionPolicy::threads>;
    __shared__ typename BlockReduce::TempStorage storage;
    const uint64_t begin = static_cast<uint64_t>(blockIdx.x) * chunk;
    const uint64_t end = begin + chunk < walk.reduction ? begin + chunk : walk.reduction;
    const float partial =
        foldRange(input, 0, walk.reductionStride, begin, end, threadIdx.x, CubReductionPolicy::threads, combine, initial, pre);
    const float total = BlockReduce(storage).Reduce(partial, combine);
    if (threadIdx.x == 0)
        partials[blockIdx.x] = total;
}

/// Second pass: one block folds the partials and stores the finished value.
template <typename Op, typename Post>
__global__ void reduceSplitFinishKernel(const float *partials, uint32_t count, FinalizeAndStoreRuntimeFp32<Post> store,
                                        Op combine, float initial) {
    using BlockReduce = cub::BlockReduce<float, CubReductionPolicy::threads>;
    __shared__ typename BlockReduce::TempStorage storage;
    float accumulator = initial;
    for (uint32_t i = threadIdx.x; i < count; i += CubReductionPolicy::threads)
        accumulator = combine(accumulator, partials[i]);
    const float total = BlockReduce(storage).Reduce(accumulator, combine);
    if (threadIdx.x == 0)
        store(0, total);
}

}  // namespace VexaImplementation::CubReductionKernels
