// The checked element count of a shape, as dimension inference reports it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace VexaImplementation {

/// The product of `dims` (1 for none); std::runtime_error "FLOP count overflow in numelFromDims." when
/// it does not fit 64 bits. A 0 dimension gives 0 whatever the others are.
inline uint64_t shapeElementCount(const std::vector<uint64_t> &dims) {
    uint64_t count = 1;
    for (const uint64_t dim : dims) {
        if (dim == 0)
            return 0;
        if (__builtin_mul_overflow(count, dim, &count))
            throw std::runtime_error("FLOP count overflow in numelFromDims.");
    }
    return count;
}

}  // namespace VexaImplementation
