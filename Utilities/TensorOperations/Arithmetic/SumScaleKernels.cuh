// Device code of the scaled sums destination = source + scale * scaledSource: the general kernel
// (one element at a time) and the fp16 pair kernels (two adjacent elements per access).
#pragma once

#include "Utilities/TensorOperations/Arithmetic/ArithmeticConversions.cuh"

#include <cuda_fp16.h>

#include <cstdint>

namespace VexaImplementation {

/// The grid stays near 2,048 blocks for large arrays; each thread then takes more elements (or
/// pairs), 256 elements (or pairs) apart.
struct SumScalePolicy {
    static constexpr uint32_t threads = 256;
    static constexpr uint64_t targetBlocks = 2048;
};

/// destination[i] = source[i] + scale * scaledSource[i], one fp32 fused multiply-add, rounded
/// once to D. Thread t of block b handles up to `elementsPerThread` elements from 256*b*e + t.
template <typename D, typename S, typename T, typename F>
__global__ void sumScale(D *destination, const S *source, const T *scaledSource, F scale, uint64_t numElements,
                         uint32_t elementsPerThread) {
    const uint64_t first =
        static_cast<uint64_t>(blockIdx.x) * SumScalePolicy::threads * elementsPerThread + threadIdx.x;
    for (uint32_t step = 0; step < elementsPerThread; ++step) {
        const uint64_t i = first + static_cast<uint64_t>(step) * SumScalePolicy::threads;
        if (i >= numElements)
            return;
        const float result = __fmaf_rn(static_cast<float>(scale), ArithmeticConversions::toFloat(scaledSource[i]),
                                       ArithmeticConversions::toFloat(source[i]));
        destination[i] = ArithmeticConversions::fromFloat<D>(result);
    }
}

namespace SumScaleDevice {

/// Calls `pair(i)` for each full pair and `single(i)` for a last lone element, for the pairs of
/// thread t of block b: first index 512*b*p + 2*t, then every 512 elements, at most p pairs.
template <typename Pair, typename Single>
__device__ __forceinline__ void forEachPair(uint64_t numElements, uint32_t pairsPerThread, Pair &&pair,
                                            Single &&single) {
    const uint64_t first = static_cast<uint64_t>(blockIdx.x) * 2 * SumScalePolicy::threads * pairsPerThread +
                           2 * static_cast<uint64_t>(threadIdx.x);
    for (uint32_t step = 0; step < pairsPerThread; ++step) {
        const uint64_t i = first + static_cast<uint64_t>(step) * 2 * SumScalePolicy::threads;
        if (i >= numElements)
            return;
        if (i + 1 < numElements)
            pair(i);
        else
            single(i);
    }
}

}  // namespace SumScaleDevice

/// fp16 source and destination, fp32 scaled source and scale: fp32 multiply-add per element.
__global__ void sumScaleHalfSourceDest(__half *destination, const __half *source, const float *scaledSource,
                                       float scale, uint64_t numElements, uint32_t pairsPerThread) {
    SumScaleDevice::forEachPair(
        numElements, pairsPerThread,
        [&](uint64_t i) {
            const float2 s = __half22float2(*reinterpret_cast<const __half2 *>(source + i));
            const float2 t = *reinterpret_cast<const float2 *>(scaledSource + i);
            *reinterpret_cast<__half2 *>(destination + i) =
                __floats2half2_rn(__fmaf_rn(scale, t.x, s.x), __fmaf_rn(scale, t.y, s.y));
        },
        [&](uint64_t i) {
            destination[i] = __float2half_rn(__fmaf_rn(scale, scaledSource[i], __half2float(source[i])));
        });
}

/// All arrays fp16, fp32 scale: both elements to fp32, fp32 multiply-add, rounded to fp16.
__global__ void sumScaleHalfSourceDestScaleSource(__half *destination, const __half *source,
                                                  const __half *scaledSource, float scale, uint64_t numElements,
                                                  uint32_t pairsPerThread) {
    SumScaleDevice::forEachPair(
        numElements, pairsPerThread,
        [&](uint64_t i) {
            const float2 s = __half22float2(*reinterpret_cast<const __half2 *>(source + i));
            const float2 t = __half22float2(*reinterpret_cast<const __half2 *>(scaledSource + i));
            *reinterpret_cast<__half2 *>(destination + i) =
                __floats2half2_rn(__fmaf_rn(scale, t.x, s.x), __fmaf_rn(scale, t.y, s.y));
        },
        [&](uint64_t i) {
            destination[i] =
                __float2half_rn(__fmaf_rn(scale, __half2float(scaledSource[i]), __half2float(source[i])));
        });
}

/// Everything fp16: one two-way fp16 fused multiply-add per pair (one rounding per element).
__global__ void sumScaleHalfAll(__half *destination, const __half *source, const __half *scaledSource, __half scale,
                                uint64_t numElements, uint32_t pairsPerThread) {
    const __half2 scale2 = __half2half2(scale);
    SumScaleDevice::forEachPair(
        numElements, pairsPerThread,
        [&](uint64_t i) {
            *reinterpret_cast<__half2 *>(destination + i) =
                __hfma2(scale2, *reinterpret_cast<const __half2 *>(scaledSource + i),
                        *reinterpret_cast<const __half2 *>(source + i));
        },
        [&](uint64_t i) { destination[i] = __hfma(scale, scaledSource[i], source[i]); });
}

}  // namespace VexaImplementation
