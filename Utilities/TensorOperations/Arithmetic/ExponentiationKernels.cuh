// Device code of the element-wise natural exponential.
#pragma once

#include "Utilities/TensorOperations/Arithmetic/ArithmeticConversions.cuh"

#include <cuda_fp16.h>

#include <cstdint>

namespace VexaImplementation {

/// Four elements per thread, 256 apart (the element-wise subtraction's geometry).
struct ExponentiationPolicy {
    static constexpr uint32_t threads = 256;
    static constexpr uint32_t itemsPerThread = 4;
    static constexpr uint32_t elementsPerBlock = threads * itemsPerThread;
};

/// destination[i] = expf(source[i]) in fp32 (the math library's expf, not the fast intrinsic).
template <typename S, typename D>
__global__ void exponentiation(const S *source, D *destination, uint64_t numElements) {
    const uint64_t first = static_cast<uint64_t>(blockIdx.x) * ExponentiationPolicy::elementsPerBlock + threadIdx.x;
#pragma unroll
    for (uint32_t item = 0; item < ExponentiationPolicy::itemsPerThread; ++item) {
        const uint64_t i = first + static_cast<uint64_t>(item) * ExponentiationPolicy::threads;
        if (i >= numElements)
            return;
        destination[i] = ArithmeticConversions::fromFloat<D>(expf(ArithmeticConversions::toFloat(source[i])));
    }
}

}  // namespace VexaImplementation
