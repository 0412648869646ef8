// Whole-byte element sizes for code that addresses elements or offsets (internal to the tensor code).
#pragma once

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

/// The element size of `dataType` as a whole number of bytes. Sizes are held as floats so that a
/// sub-byte type could be described; addressing one is refused with "<context> does not support
/// sub-byte element types.".
inline uint64_t checkedWholeByteElementSizeBytes(DataType dataType, const char *context) {
    const double size = TensorDescriptor::getElementSizeInBytes(dataType);
    if (size < 1.0 || std::floor(size) != size)
        throw std::runtime_error(std::string(context) + " does not support sub-byte element types.");
    return static_cast<uint64_t>(size);
}

}  // namespace VexaImplementation
