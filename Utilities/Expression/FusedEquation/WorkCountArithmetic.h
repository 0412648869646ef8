// Overflow-checked unsigned 64-bit arithmetic for element, flop and byte counts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation {

/// a + b; std::runtime_error "FLOP count overflow in <label>." when it does not fit 64 bits.
inline uint64_t checkedAddU64(uint64_t a, uint64_t b, const char *label) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw std::runtime_error(std::string("FLOP count overflow in ") + label + ".");
    return sum;
}

/// a * b; the same message on overflow.
inline uint64_t checkedMulU64(uint64_t a, uint64_t b, const char *label) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        throw std::runtime_error(std::string("FLOP count overflow in ") + label + ".");
    return product;
}

/// `start` times every extent of `dims` from `firstAxis` on (`start` itself past the end).
inline uint64_t multiplyDimsForFlops(uint64_t start, const std::vector<uint64_t> &dims, size_t firstAxis,
                                     const char *label) {
    uint64_t product = start;
    for (size_t axis = firstAxis; axis < dims.size(); ++axis)
        product = checkedMulU64(product, dims[axis], label);
    return product;
}

/// The element count of `dims` (1 for none), checked under `label`.
inline uint64_t numelFromDims(const std::vector<uint64_t> &dims, const char *label = "numelFromDims") {
    return multiplyDimsForFlops(1, dims, 0, label);
}

}  // namespace VexaImplementation
