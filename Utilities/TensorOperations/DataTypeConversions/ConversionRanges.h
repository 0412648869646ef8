// Byte ranges of element arrays, computed without wrapping, for the overlap checks of the
// conversions.
#pragma once

#include "DeepLearning/Implementation/Tensor/VexaError.h"

#include <cstddef>
#include <cstdint>

namespace VexaImplementation::ConversionRanges {

/// The addresses of the first and the last byte of an array.
struct ByteRange {
    uintptr_t first;
    uintptr_t last;
};

/// The bytes of numElements (at least 1) elements of elementBytes bytes from `start`; an array
/// that would wrap the address space is a failed check.
inline ByteRange byteRange(const void *start, uint64_t numElements, size_t elementBytes) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(start);
    uint64_t bytes = 0;
    uintptr_t last = 0;
    const bool arrayFitsAddressSpace = !__builtin_mul_overflow(numElements, static_cast<uint64_t>(elementBytes), &bytes) &&
                                       !__builtin_add_overflow(first, bytes - 1, &last);
    VEXA_CHECK(arrayFitsAddressSpace);
    return ByteRange{first, last};
}

}  // namespace VexaImplementation::ConversionRanges
