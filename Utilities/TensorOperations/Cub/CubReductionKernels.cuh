// Device code of the value and arg reductions over a reduction walk: one thread, one warp or one
// block per output, and a two-pass split of a single long reduction over many blocks. Every
// element is widened to fp32 and combined in fp32; indices are 64-bit.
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

// ---- Arg reductions ----

/// A candidate: its fp32 value and its original index in the whole reduced group.
struct ArgCandidate {
    float value;
    uint32_t pad;
    uint64_t index;
};

/// The better of two candidates: a NaN beats any number, equal values (and two NaNs) go to the
/// smaller index, so the result does not depend on the order of combining.
template <bool IsMax>
struct ArgBetter {
    __device__ __forceinline__ ArgCandidate operator()(const ArgCandidate &a, const ArgCandidate &b) const {
        const bool aNan = a.value != a.value, bNan = b.value != b.value;
        if (aNan || bNan) {
            if (aNan && bNan)
                return a.index <= b.index ? a : b;
            return aNan ? a : b;
        }
        if (a.value == b.value)
            return a.index <= b.index ? a : b;
        if constexpr (IsMax)
            return a.value > b.value ? a : b;
        else
            return a.value < b.value ? a : b;
    }
};

template <bool IsMax>
__device__ __forceinline__ ArgCandidate argIdentity() {
    return ArgCandidate{IsMax ? __int_as_float(static_cast<int>(0xff800000u)) : __int_as_float(0x7f800000), 0,
                        ~0ull};
}

/// Where a stage's candidates come from: carried original indices (or none in a first stage), the
/// original-index step of one local step, and the outputs (either may be null).
struct ArgStage {
    const void *carried;
    int32_t carriedCode;
    uint64_t originalIndexStride;
    void *valueOutput;
    int32_t valueCode;
    void *indexOutput;
    int32_t indexCode;
};

template <typename In>
__device__ __forceinline__ ArgCandidate loadCandidate(const In *input, const ArgStage &stage, uint64_t offset,
                                                      uint64_t local) {
    uint64_t carried = 0;
    if (stage.carried != nullptr)
        carried = stage.carriedCode == CodeUint64 ? static_cast<const uint64_t *>(stage.carried)[offset]
                                                  : static_cast<const uint32_t *>(stage.carried)[offset];
    return ArgCandidate{ArithmeticConversions::toFloat(input[offset]), 0, carried + local * stage.originalIndexStride};
}

__device__ __forceinline__ void storeCandidate(const ArgStage &stage, uint64_t index, const ArgCandidate &best) {
    if (stage.valueOutput != nullptr)
        storeFloatAs(stage.valueOutput, stage.valueCode, index, best.value);
    if (stage.indexOutput != nullptr) {
        if (stage.indexCode == CodeUint64)
            static_cast<uint64_t *>(stage.indexOutput)[index] = best.index;
        else
            static_cast<uint32_t *>(stage.indexOutput)[index] = static_cast<uint32_t>(best.index);
    }
}

template <typename In, bool IsMax>
__device__ __forceinline__ ArgCandidate foldArgRange(const In *input, const ArgStage &stage, uint64_t base,
                                                     uint64_t stride, uint64_t begin, uint64_t end, uint32_t lane,
                                                     uint32_t lanes) {
    constexpr uint32_t items = CubReductionPolicy::itemsPerLane;
    const ArgBetter<IsMax> better;
    ArgCandidate best = argIdentity<IsMax>();
    for (uint64_t r = begin + static_cast<uint64_t>(lane) * items; r < end; r += static_cast<uint64_t>(lanes) * items) {
        const uint64_t stop = r + items < end ? r + items : end;
        for (uint64_t i = r; i < stop; ++i)
            best = better(best, loadCandidate(input, stage, base + i * stride, i));
    }
    return best;
}

template <typename In, bool IsMax>
__global__ void argReduceThreadPerOutputKernel(const In *input, ReductionWalk walk, ArgStage stage) {
    const ArgBetter<IsMax> better;
    for (uint64_t o = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; o < walk.outputs;
         o += static_cast<uint64_t>(gridDim.x) * blockDim.x) {
        const uint64_t base = outputBase(walk, o);
        ArgCandidate best = argIdentity<IsMax>();
        for (uint64_t r = 0; r < walk.reduction; ++r)
            best = better(best, loadCandidate(input, stage, base + r * walk.reductionStride, r));
        storeCandidate(stage, o, best);
    }
}

template <typename In, bool IsMax>
__global__ void argReduceWarpPerOutputKernel(const In *input, ReductionWalk walk, ArgStage stage) {
    using WarpReduce = cub::WarpReduce<ArgCandidate>;
    __shared__ typename WarpReduce::TempStorage storage[CubReductionPolicy::warpsPerBlock];
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    for (uint64_t o = static_cast<uint64_t>(blockIdx.x) * CubReductionPolicy::warpsPerBlock + warp; o < walk.outputs;
         o += static_cast<uint64_t>(gridDim.x) * CubReductionPolicy::warpsPerBlock) {
        const ArgCandidate partial = foldArgRange<In, IsMax>(input, stage, outputBase(walk, o), walk.reductionStride,
                                                             0, walk.reduction, lane, 32);
        const ArgCandidate best = WarpReduce(storage[warp]).Reduce(partial, ArgBetter<IsMax>());
        if (lane == 0)
            storeCandidate(stage, o, best);
    }
}

template <typename In, bool IsMax>
__global__ void argReduceBlockPerOutputKernel(const In *input, ReductionWalk walk, ArgStage stage) {
    using BlockReduce = cub::BlockReduce<ArgCandidate, CubReductionPolicy::threads>;
    __shared__ typename BlockReduce::TempStorage storage;
    for (uint64_t o = blockIdx.x; o < walk.outputs; o += gridDim.x) {
        const ArgCandidate partial = foldArgRange<In, IsMax>(input, stage, outputBase(walk, o), walk.reductionStride,
                                                             0, walk.reduction, threadIdx.x, CubReductionPolicy::threads);
        const ArgCandidate best = BlockReduce(storage).Reduce(partial, ArgBetter<IsMax>());
        if (threadIdx.x == 0)
            storeCandidate(stage, o, best);
        __syncthreads();
    }
}

template <typename In, bool IsMax>
__global__ void argReduceSplitPartialsKernel(const In *input, ReductionWalk walk, ArgStage stage, uint64_t chunk,
                                             ArgCandidate *partials) {
    using BlockReduce = cub::BlockReduce<ArgCandidate, CubReductionPolicy::threads>;
    __shared__ typename BlockReduce::TempStorage storage;
    const uint64_t begin = static_cast<uint64_t>(blockIdx.x) * chunk;
    const uint64_t end = begin + chunk < walk.reduction ? begin + chunk : walk.reduction;
    const ArgCandidate partial = foldArgRange<In, IsMax>(input, stage, 0, walk.reductionStride, begin, end,
                                                         threadIdx.x, CubReductionPolicy::threads);
    const ArgCandidate best = BlockReduce(storage).Reduce(partial, ArgBetter<IsMax>());
    if (threadIdx.x == 0)
        partials[blockIdx.x] = best;
}

template <bool IsMax>
__global__ void argReduceSplitFinishKernel(const ArgCandidate *partials, uint32_t count, ArgStage stage) {
    using BlockReduce = cub::BlockReduce<ArgCandidate, CubReductionPolicy::threads>;
    __shared__ typename BlockReduce::TempStorage storage;
    const ArgBetter<IsMax> better;
    ArgCandidate best = argIdentity<IsMax>();
    for (uint32_t i = threadIdx.x; i < count; i += CubReductionPolicy::threads)
        best = better(best, partials[i]);
    best = BlockReduce(storage).Reduce(best, better);
    if (threadIdx.x == 0)
        storeCandidate(stage, 0, best);
}

// ---- Offset-segmented reductions: values [rows, D], segment s = rows offsets[s] .. offsets[s+1]-1 ----

__device__ __forceinline__ uint64_t loadOffset(const void *offsets, bool wide, uint64_t i) {
    return wide ? static_cast<const uint64_t *>(offsets)[i] : static_cast<const uint32_t *>(offsets)[i];
}

/// One warp per (segment, d) output; the lanes walk the segment's rows. An empty segment stores the
/// combine's identity (0 for a mean).
template <typename In, int Combine>
__global__ void segmentedReduceWarpKernel(const In *values, const void *offsets, bool wideOffsets, uint64_t numSegments,
                                          uint64_t elementsPerValue, bool mean, void *output, int32_t outputCode) {
    using WarpReduce = cub::WarpReduce<float>;
    __shared__ typename WarpReduce::TempStorage storage[CubReductionPolicy::warpsPerBlock];
    const CombineOp<Combine> combine;
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    const uint64_t outputs = numSegments * elementsPerValue;
    for (uint64_t o = static_cast<uint64_t>(blockIdx.x) * CubReductionPolicy::warpsPerBlock + warp; o < outputs;
         o += static_cast<uint64_t>(gridDim.x) * CubReductionPolicy::warpsPerBlock) {
        const uint64_t segment = o / elementsPerValue, d = o % elementsPerValue;
        const uint64_t begin = loadOffset(offsets, wideOffsets, segment);
        const uint64_t end = loadOffset(offsets, wideOffsets, segment + 1);
        float accumulator = combineIdentity<Combine>();
        for (uint64_t row = begin + lane; row < end; row += 32)
            accumulator = combine(accumulator, ArithmeticConversions::toFloat(values[row * elementsPerValue + d]));
        float total = WarpReduce(storage[warp]).Reduce(accumulator, combine);
        if (lane == 0) {
            if (mean)
                total = end > begin ? __fdiv_rn(total, static_cast<float>(end - begin)) : 0.0f;
            storeFloatAs(output, outputCode, o, total);
        }
    }
}

/// One warp per (segment, d) output of an arg-reduction; the index is the row within the segment
/// (0 for an empty segment).
template <typename In, bool IsMax>
__global__ void segmentedArgReduceWarpKernel(const In *values, const void *offsets, bool wideOffsets,
                                             uint64_t numSegments, uint64_t elementsPerValue, void *output,
                                             int32_t indexCode) {
    using WarpReduce = cub::WarpReduce<ArgCandidate>;
    __shared__ typename WarpReduce::TempStorage storage[CubReductionPolicy::warpsPerBlock];
    const ArgBetter<IsMax> better;
    const uint32_t warp = threadIdx.x / 32, lane = threadIdx.x % 32;
    const uint64_t outputs = numSegments * elementsPerValue;
    for (uint64_t o = static_cast<uint64_t>(blockIdx.x) * CubReductionPolicy::warpsPerBlock + warp; o < outputs;
         o += static_cast<uint64_t>(gridDim.x) * CubReductionPolicy::warpsPerBlock) {
        const uint64_t segment = o / elementsPerValue, d = o % elementsPerValue;
        const uint64_t begin = loadOffset(offsets, wideOffsets, segment);
        const uint64_t end = loadOffset(offsets, wideOffsets, segment + 1);
        ArgCandidate best = argIdentity<IsMax>();
        for (uint64_t row = begin + lane; row < end; row += 32)
            best = better(best, ArgCandidate{ArithmeticConversions::toFloat(values[row * elementsPerValue + d]), 0,
                                             row - begin});
        best = WarpReduce(storage[warp]).Reduce(best, better);
        if (lane == 0) {
            const uint64_t index = end > begin ? best.index : 0;
            if (indexCode == CodeUint64)
                static_cast<uint64_t *>(output)[o] = index;
            else
                static_cast<uint32_t *>(output)[o] = static_cast<uint32_t>(index);
        }
    }
}

}  // namespace VexaImplementation::CubReductionKernels
