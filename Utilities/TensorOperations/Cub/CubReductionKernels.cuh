// Device code of the value reductions over a reduction walk: one thread, one warp or one
// block per output, and a two-pass split of a single long reduction over many blocks. Every
// element is widened to fp32 and combined in fp32.
#pragma once

#include "Utilities/TensorOperations/Arithmetic/ArithmeticConversions.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionLaunchPlan.h"
#include "Utilities/TensorOperations/Cub/CubReductionStore.cuh"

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

enum : int { TransformIdentity = 0, TransformAbsolute = 1, TransformSquare = 2 };
enum : int { CombineAdd = 0, CombineMultiply = 1, CombineMinimum = 2, CombineMaximum = 3 };
enum : int { FinalizeNone = 0, FinalizeDivide = 1, FinalizeSquareRoot = 2 };

template <int Transform>
__device__ __forceinline__ float transformValue(float x) {
    if constexpr (Transform == TransformAbsolute)
        return fabsf(x);
    else if constexpr (Transform == TransformSquare)
        return x * x;
    else
        return x;
}

/// The combines; minimum and maximum let a NaN win, so a NaN anywhere in a group shows.
template <int Combine>
struct CombineOp {
    __device__ __forceinline__ float operator()(float a, float b) const {
        if constexpr (Combine == CombineAdd)
            return a + b;
        else if constexpr (Combine == CombineMultiply)
            return a * b;
        else if constexpr (Combine == CombineMinimum)
            return (a < b || a != a) ? a : b;
        else
            return (a > b || a != a) ? a : b;
    }
};

template <int Combine>
__device__ __forceinline__ float combineIdentity() {
    if constexpr (Combine == CombineAdd)
        return 0.0f;
    else if constexpr (Combine == CombineMultiply)
        return 1.0f;
    else if constexpr (Combine == CombineMinimum)
        return __int_as_float(0x7f800000);
    else
        return __int_as_float(static_cast<int>(0xff800000u));
}

/// The finish of a value reduction: post-transform, scale, conversion to the output type.
struct ValueEpilogue {
    void *output;
    int32_t outputCode;
    int32_t finalize;
    uint64_t divisor;
    float scale;
};

__device__ __forceinline__ void storeValue(const ValueEpilogue &epilogue, uint64_t index, float combined) {
    float value = combined;
    if (epilogue.finalize == FinalizeDivide)
        value = __fdiv_rn(value, static_cast<float>(epilogue.divisor));
    else if (epilogue.finalize == FinalizeSquareRoot)
        value = sqrtf(value);
    storeFloatAs(epilogue.output, epilogue.outputCode, index, value * epilogue.scale);
}

template <typename In, int Transform>
__device__ __forceinline__ float loadValue(const In *input, uint64_t offset) {
    return transformValue<Transform>(ArithmeticConversions::toFloat(input[offset]));
}

/// Folds the elements [begin, end) of one output's reduction, `lane` of `lanes` taking runs of
/// itemsPerLane consecutive reduction indices.
template <typename In, int Transform, int Combine>
__device__ __forceinline__ float foldRange(const In *input, uint64_t base, uint64_t stride, uint64_t begin,
                                           uint64_t end, uint32_t lane, uint32_t lanes) {
    constexpr uint32_t items = CubReductionPolicy::itemsPerLane;
    const CombineOp<Combine> combine;
    // One accumulator per item of a run: independent chains, combined once at the end.
    float accumulators[items];
    for (uint32_t k = 0; k < items; ++k)
        accumulators[k] = combineIdentity<Combine>();
    const uint64_t step = static_cast<uint64_t>(lanes) * items;
    uint64_t r = begin + static_cast<uint64_t>(lane) * items;
    for (; r + items <= end; r += step)
        for (uint32_t k = 0; k < items; ++k)
            accumulators[k] = combine(accumulators[k], loadValue<In, Transform>(input, base + (r + k) * stride));
    for (uint64_t i = r; i < end && i < r + items; ++i)
        accumulators[i - r] = combine(accumulators[i - r], loadValue<In, Transform>(input, base + i * stride));
    float accumulator = accumulators[0];
    for (uint32_t k = 1; k < items; ++k)
        accumulator = combine(accumulator, accumulators[k]);
    return accumulator;
}

template <typename In, int Transform, int Combine>
__global__ void reduceThreadPerOutputKernel(const In *input, ReductionWalk walk, ValueEpilogue epilogue) {
    const CombineOp<Combine> combine;
    for (uint64_t o = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; o < walk.outputs;
         o += static_cast<uint64_t>(gridDim.x) * blockDim.x) {
        const uint64_t base = outputBase(walk, o);
        float accumulator = combineIdentity<Combine>();
        for (uint64_t r = 0; r < walk.reduction; ++r)
            accumulator = combine(accumulator, loadValue<In, Transform>(input, base + r * walk.reductionStride));
        storeValue(epilogue, o, accumulator);
    }
}

template <typename In, int Transform, int Combine>
__global__ void reduceWarpPerOutputKernel(const In *input, ReductionWalk walk, ValueEpilogue epilogue) {
    using WarpReduce = cub::WarpReduce<float>;
    __shared__ typename WarpReduce::TempStorage storage[CubReductionPolicy::warpsPerBlock];
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    for (uint64_t o = static_cast<uint64_t>(blockIdx.x) * CubReductionPolicy::warpsPerBlock + warp; o < walk.outputs;
         o += static_cast<uint64_t>(gridDim.x) * CubReductionPolicy::warpsPerBlock) {
        const float partial =
            foldRange<In, Transform, Combine>(input, outputBase(walk, o), walk.reductionStride, 0, walk.reduction, lane, 32);
        const float total = WarpReduce(storage[warp]).Reduce(partial, CombineOp<Combine>());
        if (lane == 0)
            storeValue(epilogue, o, total);
    }
}

template <typename In, int Transform, int Combine>
__global__ void reduceBlockPerOutputKernel(const In *input, ReductionWalk walk, ValueEpilogue epilogue) {
    using BlockReduce = cub::BlockReduce<float, CubReductionPolicy::threads>;
    __shared__ typename BlockReduce::TempStorage storage;
    for (uint64_t o = blockIdx.x; o < walk.outputs; o += gridDim.x) {
        const float partial = foldRange<In, Transform, Combine>(input, outputBase(walk, o), walk.reductionStride, 0,
                                                                walk.reduction, threadIdx.x, CubReductionPolicy::threads);
        const float total = BlockReduce(storage).Reduce(partial, CombineOp<Combine>());
        if (threadIdx.x == 0)
            storeValue(epilogue, o, total);
        __syncthreads();
    }
}

/// First pass of a split single reduction: block b folds its chunk into partials[b].
template <typename In, int Transform, int Combine>
__global__ void reduceSplitPartialsKernel(const In *input, ReductionWalk walk, uint64_t chunk, float *partials) {
    using BlockReduce = cub::BlockReduce<float, CubReductionPolicy::threads>;
    __shared__ typename BlockReduce::TempStorage storage;
    const uint64_t begin = static_cast<uint64_t>(blockIdx.x) * chunk;
    const uint64_t end = begin + chunk < walk.reduction ? begin + chunk : walk.reduction;
    const float partial = foldRange<In, Transform, Combine>(input, 0, walk.reductionStride, begin, end, threadIdx.x,
                                                            CubReductionPolicy::threads);
    const float total = BlockReduce(storage).Reduce(partial, CombineOp<Combine>());
    if (threadIdx.x == 0)
        partials[blockIdx.x] = total;
}

/// Second pass: one block folds the partials and stores the finished value.
template <int Combine>
__global__ void reduceSplitFinishKernel(const float *partials, uint32_t count, ValueEpilogue epilogue) {
    using BlockReduce = cub::BlockReduce<float, CubReductionPolicy::threads>;
    __shared__ typename BlockReduce::TempStorage storage;
    const CombineOp<Combine> combine;
    float accumulator = combineIdentity<Combine>();
    for (uint32_t i = threadIdx.x; i < count; i += CubReductionPolicy::threads)
        accumulator = combine(accumulator, partials[i]);
    const float total = BlockReduce(storage).Reduce(accumulator, combine);
    if (threadIdx.x == 0)
        storeValue(epilogue, 0, total);
}

}  // namespace VexaImplementation::CubReductionKernels
