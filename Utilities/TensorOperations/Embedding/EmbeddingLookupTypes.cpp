// Checks of the ragged run-time extent.
#include "Utilities/TensorOperations/Embedding/EmbeddingLookupTypes.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

// Validates a ragged extent and computes the largest element count it allows. validate() stops at
// the first broken rule with std::invalid_argument, testing initialization before it asks the
// tensor for placement, strides, shape and type. maxLaunchElements() uses only the two host-side
// limits, so it needs no device read, and it does not call validate() itself.
void RaggedRuntimeExtent::validate() const {
    if (!activeValueCount.isInitialized())
        throw std::invalid_argument("ragged runtime extent activeValueCount tensor is not initialized.");
    if (maxActiveValues == 0)
        throw std::invalid_argument("ragged runtime extent maxActiveValues must be non-zero.");
    if (elementsPerValue == 0)
        throw std::invalid_argument("ragged runtime extent elementsPerValue must be non-zero.");
    if (activeValueCount.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::invalid_argument("ragged runtime extent activeValueCount tensor must live on GPU memory.");
    if (activeValueCount.hasCustomStrides() || !activeValueCount.isDenseContiguous())
        throw std::invalid_argument("ragged runtime extent activeValueCount tensor must be dense contiguous.");
    if (activeValueCount.getDimensions() != std::vector<uint64_t>{1})
        throw std::invalid_argument("ragged runtime extent activeValueCount tensor must have shape [1].");
    const DataType dtype = activeValueCount.getDataType();
    if (dtype != DataType::UINT32 && dtype != DataType::UINT64)
        throw std::invalid_argument("ragged runtime extent activeValueCount dtype must be UINT32 or UINT64.");
}

uint64_t RaggedRuntimeExtent::maxLaunchElements() const {
    // Dividing first detects overflow before the product can wrap: with elementsPerValue 4, 2^62
    // values are refused and 2^62 - 1 pass. The zero test keeps the division defined, so a zero
    // factor yields 0.
    if (elementsPerValue != 0 && maxActiveValues > std::numeric_limits<uint64_t>::max() / elementsPerValue)
        throw std::overflow_error("ragged runtime extent max launch elements exceeds uint64_t range.");
    return maxActiveValues * elementsPerValue;
}

}  // namespace VexaImplementation
