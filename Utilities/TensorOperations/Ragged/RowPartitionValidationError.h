// Bits of the one-element UINT32 device error word into which ragged kernels OR the offset violations
// they find. A word of 0 means no violation; bits combine.
#pragma once

#include <cstdint>

namespace VexaImplementation {

enum class RowPartitionValidationError : uint32_t {
    FirstOffsetNotZero = 1,
    OffsetsDecrease = 2,
    OffsetExceedsMaxTotalValues = 4,
    RowLengthExceedsMaxValuesPerRow = 8,
    RowLengthExceedsInt32 = 16,
};

constexpr uint32_t rowPartitionErrorBit(RowPartitionValidationError error) { return static_cast<uint32_t>(error); }

}  // namespace VexaImplementation
