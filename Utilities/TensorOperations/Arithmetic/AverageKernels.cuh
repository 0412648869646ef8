// Device code of the element-wise fp16 mean of several arrays.
#pragma once

#include "Utilities/TensorOperations/Arithmetic/ArithmeticConversions.cuh"

#include <cuda_fp16.h>

#include <cstdint>

namespace VexaImplementation {

/// Blocks of 256 threads, each block covering 512 consecutive elements (two per thread, 256 apart).
struct AveragePolicy {
    static constexpr uint32_t threads = 256;
    static constexpr uint32_t elementsPerBlock = 512;
};

/// destination[i] = (sum over sources in order, in fp32) / numSources, rounded once to fp16.
__global__ void average(__half *destination, const __half *const *sources, int32_t numSources, int32_t numElements) {
    const int64_t first = static_cast<int64_t>(blockIdx.x) * AveragePolicy::elementsPerBlock + threadIdx.x;
    const float divisor = static_cast<float>(numSources);
    for (int64_t i = first; i < first + AveragePolicy::elementsPerBlock; i += AveragePolicy::threads) {
        if (i >= numElements)
            return;
        float accumulator = __half2float(sources[0][i]);
        for (int32_t source = 1; source < numSources; ++source)
            accumulator += __half2float(sources[source][i]);
        destination[i] = __float2half_rn(__fdiv_rn(accumulator, divisor));
    }
}

}  // namespace VexaImplementation
