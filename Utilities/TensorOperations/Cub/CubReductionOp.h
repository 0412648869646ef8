// The value-reduction operations, by fixed code.
#pragma once

#include <cstdint>

namespace VexaImplementation {

/// Each operation is a pre-transform of every element, a combine and a post-transform of the
/// combined value, all in fp32; the result is multiplied by the output scale and stored.
enum class CubReductionOp : uint8_t {
    Sum = 0,
    Min = 1,
    Max = 2,
    Product = 3,
    /// Sum divided by the reduction size.
    Mean = 4,
    /// Sum of absolute values.
    L1Norm = 5,
    /// Square root of the sum of squares.
    L2Norm = 6,
    SumSquares = 7,
};

/// Refuses a code above 7 with std::invalid_argument "Unsupported CUB tensor reduction operation.".
void requireSupportedCubReductionOp(CubReductionOp op);

}  // namespace VexaImplementation
