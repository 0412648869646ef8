// Device code of the element-wise difference of two arrays.
#pragma once

#include "Utilities/TensorOperations/Arithmetic/ArithmeticConversions.cuh"

#include <cuda_fp16.h>

#include <cstdint>
#include <type_traits>

namespace VexaImplementation {

/// Four elements per thread, 256 apart, so each warp's loads and stores stay contiguous.
struct ElementwisePolicy {
    static constexpr uint32_t threads = 256;
    static constexpr uint32_t itemsPerThread = 4;
    static constexpr uint32_t elementsPerBlock = threads * itemsPerThread;
};

namespace ElementwiseSubtractDevice {

template <typename D>
__device__ __forceinline__ D difference(D a, D b) {
    if constexpr (std::is_same_v<D, float>)
        return a - b;
    else
        return __hsub(a, b);
}

}  // namespace ElementwiseSubtractDevice

/// destination[i] = minuend[i] - subtrahend[i], computed in the destination's type.
template <typename A, typename B, typename D>
__global__ void elementwiseSubtract(const A *minuend, const B *subtrahend, D *destination, uint64_t numElements) {
    const uint64_t first = static_cast<uint64_t>(blockIdx.x) * ElementwisePolicy::elementsPerBlock + threadIdx.x;
#pragma unroll
    for (uint32_t item = 0; item < ElementwisePolicy::itemsPerThread; ++item) {
        const uint64_t i = first + static_cast<uint64_t>(item) * ElementwisePolicy::threads;
        if (i >= numElements)
            return;
        const D a = ArithmeticConversions::toDestinationType<D>(minuend[i]);
        const D b = ArithmeticConversions::toDestinationType<D>(subtrahend[i]);
        destination[i] = ElementwiseSubtractDevice::difference(a, b);
    }
}

}  // namespace VexaImplementation
