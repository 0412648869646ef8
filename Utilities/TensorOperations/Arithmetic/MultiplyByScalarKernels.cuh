// Device code of the per-item scaling of a batch: every element of item k times scalar k.
#pragma once

#include "Utilities/TensorOperations/Arithmetic/ArithmeticConversions.cuh"

#include <cuda_fp16.h>

#include <cstdint>
#include <type_traits>

namespace VexaImplementation {

/// Grid y is the batch item; along x four elements per thread, 256 apart.
struct MultiplyByScalarPolicy {
    static constexpr uint32_t threads = 256;
    static constexpr uint32_t itemsPerThread = 4;
    static constexpr uint32_t elementsPerBlock = threads * itemsPerThread;
};

namespace MultiplyByScalarDevice {

template <typename D>
__device__ __forceinline__ D product(D a, D b) {
    if constexpr (std::is_same_v<D, float>)
        return a * b;
    else
        return __hmul(a, b);
}

}  // namespace MultiplyByScalarDevice

/// destination[k * n + j] = scalars[k] * source[k * n + j], computed in the destination's type;
/// k = blockIdx.y. `batchSize` is carried but not read: the grid's y dimension is the batch.
template <typename S, typename C, typename D>
__global__ void multiplyByScalar(const S *source, const C *scalars, D *destination, uint32_t elementsPerBatchItem,
                                 uint32_t batchSize) {
    (void)batchSize;
    const uint64_t item = blockIdx.y;
    const D scalar = ArithmeticConversions::toDestinationType<D>(scalars[item]);
    const uint64_t first = static_cast<uint64_t>(blockIdx.x) * MultiplyByScalarPolicy::elementsPerBlock + threadIdx.x;
    const uint64_t base = item * elementsPerBatchItem;
#pragma unroll
    for (uint32_t step = 0; step < MultiplyByScalarPolicy::itemsPerThread; ++step) {
        const uint64_t j = first + static_cast<uint64_t>(step) * MultiplyByScalarPolicy::threads;
        if (j >= elementsPerBatchItem)
            return;
        destination[base + j] =
            MultiplyByScalarDevice::product(scalar, ArithmeticConversions::toDestinationType<D>(source[base + j]));
    }
}

}  // namespace VexaImplementation
