// The requirement of operations that treat a tensor's elements as one flat array from its first
// element (copies, fills, host conversions); internal to the tensor code.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace VexaImplementation {

/// Whether the handle's elements occupy consecutive elements in row-major order from its first
/// element (strides of size-1 dimensions do not matter).
inline bool presentsFlatElements(const Tensor &tensor) {
    if (!tensor.hasCustomStrides())
        return true;
    const std::vector<uint64_t> dimensions = tensor.getDimensions();
    const std::vector<uint64_t> strides = tensor.getStridesElements();
    uint64_t expected = 1;
    for (size_t k = dimensions.size(); k-- > 0;) {
        if (dimensions[k] != 1 && strides[k] != expected)
            return false;
        expected *= dimensions[k];
    }
    return true;
}

/// Refuses a strided view: writing or reading its element count flat from its first element would
/// touch elements outside the view, or beyond its allocation for a broadcast view.
inline void requireFlatElements(const Tensor &tensor, const char *operation) {
    if (!presentsFlatElements(tensor))
        throw std::runtime_error(std::string(operation) + " requires a tensor whose elements are dense in row-major "
                                 "order from its first element; pack a strided view with "
                                 "materializeTensorViewAsync first.");
}

}  // namespace VexaImplementation
