// Device code of the element-wise sum of any number of equally long arrays of one element type.
#pragma once

#include "Utilities/TensorOperations/Arithmetic/ArithmeticConversions.cuh"

#include <cstdint>

namespace VexaImplementation {

/// Blocks of 256 threads covering 512 consecutive elements: two per thread, 256 apart.
struct SumPolicy {
    static constexpr uint32_t threads = 256;
    static constexpr uint32_t elementsPerBlock = 512;
};

/// destination[i] = sources[0][i] + sources[1][i] + ..., added in fp32 in source order and
/// converted once to T. Each thread reads every source at its index before writing it, so the
/// destination may be one of the sources.
template <typename T>
__global__ void sum(T *destination, T *const *sources, uint32_t numInstances, uint64_t numElements) {
    const uint64_t first = static_cast<uint64_t>(blockIdx.x) * SumPolicy::elementsPerBlock + threadIdx.x;
    for (uint64_t i = first; i < first + SumPolicy::elementsPerBlock; i += SumPolicy::threads) {
        if (i >= numElements)
            return;
        float accumulator = ArithmeticConversions::toFloat(sources[0][i]);
        for (uint32_t instance = 1; instance < numInstances; ++instance)
            accumulator += ArithmeticConversions::toFloat(sources[instance][i]);
        destination[i] = ArithmeticConversions::fromFloat<T>(accumulator);
    }
}

}  // namespace VexaImplementation
