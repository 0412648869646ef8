// Device code of the GPU type conversion: the element-wise conversion kernel and the one-thread
// kernel that finishes in-place conversions between element types of different widths.
#pragma once

#include "Utilities/TensorOperations/DataTypeConversions/ElementConversionRules.h"

#include <cstdint>
#include <cstring>

namespace VexaImplementation {

/// An ordered pair of element types (one template argument keeps launch sites readable).
template <typename FROM_TYPE, typename TO_TYPE>
struct ConversionPair {
    using From = FROM_TYPE;
    using To = TO_TYPE;
};

/// Grid-stride loop over numElements elements. Each element is read and written by one thread, so
/// the source may be the destination when both types have the same width.
template <typename Pair>
__global__ void convertTypeKernel(const ElementConversion::StorageOf<typename Pair::From> *source,
                                  ElementConversion::StorageOf<typename Pair::To> *dest, uint64_t numElements) {
    const uint64_t stride = static_cast<uint64_t>(gridDim.x) * blockDim.x;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < numElements; i += stride)
        dest[i] = ElementConversion::convertElement<typename Pair::From, typename Pair::To>(source[i]);
}

/// One thread converts elements [begin, end) of `memory` in place, from the last element down
/// (Descending, for a wider destination) or from the first up; see Note [In-place order].
template <typename Pair, bool Descending>
__global__ void convertTypeInPlaceSeriallyKernel(unsigned char *memory, uint64_t begin, uint64_t end) {
    using From = ElementConversion::StorageOf<typename Pair::From>;
    using To = ElementConversion::StorageOf<typename Pair::To>;
    if (blockIdx.x != 0 || threadIdx.x != 0)
        return;
    for (uint64_t k = begin; k < end; ++k) {
        const uint64_t i = Descending ? end - 1 - (k - begin) : k;
        From from;
        memcpy(&from, memory + i * sizeof(From), sizeof(From));
        const To to = ElementConversion::convertElement<typename Pair::From, typename Pair::To>(from);
        memcpy(memory + i * sizeof(To), &to, sizeof(To));
    }
}

}  // namespace VexaImplementation
