// Device code of the index maps: two records per thread, 256 apart, 512 per block.
#pragma once

#include "Utilities/TensorOperations/DataTypeConversions/GpuElementConversionRules.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace VexaImplementation {

struct MapPolicy {
    static constexpr unsigned threads = 256;
    static constexpr unsigned long recordsPerBlock = 2 * threads;
};

/// dest_d[e] = source_d[map_d[e]]; T is an unsigned integer of the element's width.
template <typename IndexT, typename T>
__global__ void mapKernel(T *dest_d, T *source_d, IndexT *map_d, IndexT numElements) {
    const unsigned long first = static_cast<unsigned long>(blockIdx.x) * MapPolicy::recordsPerBlock + threadIdx.x;
    for (unsigned long e = first; e < first + 2 * MapPolicy::threads; e += MapPolicy::threads) {
        if (e >= numElements)
            return;
        dest_d[e] = source_d[map_d[e]];
    }
}

namespace MapDetail {

/// One element's exact value (rounded to nearest for 64-bit integers).
template <typename T>
__device__ __forceinline__ double toDouble(T value) {
    if constexpr (std::is_same_v<T, double>) {
        return value;
    } else if constexpr (std::is_same_v<T, bool>) {
        unsigned char byte;
        memcpy(&byte, &value, 1);
        return byte != 0 ? 1.0 : 0.0;
    } else {
        ElementConversion::StorageOf<T> bits;
        memcpy(&bits, &value, sizeof(bits));
        return GpuElementConversion::convertElement<T, double>(bits);
    }
}

/// The finished sum as T by the GPU element rules: narrow floats round to fp32 first, then to T;
/// integers truncate toward zero (clamped to their range, NaN giving 0); bool is whether the sum is
/// not zero.
template <typename T>
__device__ __forceinline__ T fromDouble(double sum) {
    if constexpr (std::is_same_v<T, double>) {
        return sum;
    } else if constexpr (std::is_same_v<T, bool>) {
        return sum != 0.0;
    } else {
        ElementConversion::StorageOf<T> bits;
        if constexpr (ElementConversion::isNarrowFloatKind(ElementConversion::kindOf<T>()))
            bits = GpuElementConversion::convertElement<float, T>(ElementConversion::narrowDouble(sum));
        else
            bits = GpuElementConversion::convertElement<double, T>(sum);
        T value;
        memcpy(&value, &bits, sizeof(value));
        return value;
    }
}

}  // namespace MapDetail

/// Record g of n + 1 entries at map_d[(n + 1) g]: dest_d[entry 0] = the fp64 sum of source_d at
/// entries 1 to n, in order.
template <typename IndexT, typename T>
__global__ void mapNInto1Kernel(unsigned int n, T *dest_d, T *source_d, IndexT *map_d, IndexT numElements) {
    const unsigned long first = static_cast<unsigned long>(blockIdx.x) * MapPolicy::recordsPerBlock + threadIdx.x;
    for (unsigned long g = first; g < first + 2 * MapPolicy::threads; g += MapPolicy::threads) {
        if (g >= numElements)
            return;
        const IndexT offset = static_cast<IndexT>((static_cast<IndexT>(n) + 1) * static_cast<IndexT>(g));
        double sum = +0.0;
        for (unsigned int i = 1; i <= n; ++i)
            sum += MapDetail::toDouble(source_d[map_d[offset + i]]);
        dest_d[map_d[offset]] = MapDetail::fromDouble<T>(sum);
    }
}

}  // namespace VexaImplementation
