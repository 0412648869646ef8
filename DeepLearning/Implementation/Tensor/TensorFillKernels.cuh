// Device code of the GPU fills: constant fills in 16-byte vectors, uniform random fills with one
// XORWOW generator per thread, and the identity diagonal.
#pragma once

#include "DeepLearning/Implementation/Tensor/TensorFillValues.h"

#include <curand_kernel.h>

#include <cstdint>
#include <cstring>

namespace VexaImplementation::FillKernels {

/// Where the 16-byte vectors of a constant fill of numElements elements from `first` lie: `head`
/// elements before the first 16-byte boundary, then `vectors` whole vectors, then `tail` elements.
struct VectorSplit {
    uint64_t head;
    uint64_t vectors;
    uint64_t tail;
};

template <typename T>
__host__ __device__ inline VectorSplit vectorSplit(const T *first, uint64_t numElements) {
    constexpr uint64_t perVector = 16 / sizeof(T);
    const uint64_t misalignment = reinterpret_cast<uintptr_t>(first) % 16;
    uint64_t head = misalignment == 0 ? 0 : (16 - misalignment) / sizeof(T);
    head = head < numElements ? head : numElements;
    const uint64_t rest = numElements - head;
    return VectorSplit{head, rest / perVector, rest % perVector};
}

// Note [Exact constant fills]: thread g stores vector g of the aligned middle and, when g is below
// them, element g of the head and of the tail with plain stores. So exactly the tensor's bytes are
// written, whatever its element offset, and nothing after its last element.
template <typename T>
__device__ inline void fillValueVectors(T value, T *first, uint64_t numElements) {
    constexpr uint64_t perVector = 16 / sizeof(T);
    const VectorSplit split = vectorSplit(first, numElements);
    const uint64_t thread = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (thread < split.vectors) {
        unsigned char pattern[16];
        for (uint64_t k = 0; k < perVector; ++k)
            memcpy(pattern + k * sizeof(T), &value, sizeof(T));
        uint4 vector;
        memcpy(&vector, pattern, sizeof(vector));
        *reinterpret_cast<uint4 *>(first + split.head + thread * perVector) = vector;
    }
    if (thread < split.head)
        first[thread] = value;
    if (thread < split.tail)
        first[split.head + split.vectors * perVector + thread] = value;
}

}  // namespace VexaImplementation::FillKernels

template <typename T>
__global__ void fillValue1B(T value, T *first, uint64_t numElements) {
    static_assert(sizeof(T) == 1);
    VexaImplementation::FillKernels::fillValueVectors(value, first, numElements);
}
template <typename T>
__global__ void fillValue2B(T value, T *first, uint64_t numElements) {
    static_assert(sizeof(T) == 2);
    VexaImplementation::FillKernels::fillValueVectors(value, first, numElements);
}
template <typename T>
__global__ void fillValue4B(T value, T *first, uint64_t numElements) {
    static_assert(sizeof(T) == 4);
    VexaImplementation::FillKernels::fillValueVectors(value, first, numElements);
}
template <typename T>
__global__ void fillValue8B(T value, T *first, uint64_t numElements) {
    static_assert(sizeof(T) == 8);
    VexaImplementation::FillKernels::fillValueVectors(value, first, numElements);
}

/// Each thread produces four elements one block width apart from its first element; its generator
/// starts at the subsequence of that element, so the values do not depend on the grid.
template <typename T, typename U>
__global__ void setRandomValues(T *first, uint64_t numElements, U low, U span, uint64_t seed) {
    using Storage = VexaImplementation::ElementConversion::StorageOf<T>;
    const uint64_t firstElement = static_cast<uint64_t>(blockIdx.x) * 4 * blockDim.x + threadIdx.x;
    if (firstElement >= numElements)
        return;
    curandState state;
    curand_init(seed, firstElement, 0, &state);
    Storage *elements = reinterpret_cast<Storage *>(first);
    for (uint64_t k = 0; k < 4; ++k) {
        const uint64_t element = firstElement + k * blockDim.x;
        if (element >= numElements)
            break;
        const float u = curand_uniform(&state);
        U value;
        if constexpr (sizeof(U) == 4)
            value = fmaf(u, span, low);
        else
            value = fma(static_cast<double>(u), span, low);
        elements[element] = VexaImplementation::FillValues::randomValueAs<T, U>(value);
    }
}

template <typename T>
__global__ void fillIdentityOnes(T *first, uint32_t N) {
    using Storage = VexaImplementation::ElementConversion::StorageOf<T>;
    const uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= N)
        return;
    reinterpret_cast<Storage *>(first)[i * N + i] = VexaImplementation::FillValues::oneAs<T>();
}
