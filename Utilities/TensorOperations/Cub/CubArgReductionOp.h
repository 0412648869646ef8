// The arg-reduction operations, by fixed code.
#pragma once

#include <cstdint>

namespace VexaImplementation {

enum class CubArgReductionOp : uint8_t { ArgMin = 0, ArgMax = 1 };

/// Refuses a code above 1 with std::invalid_argument "Unsupported CUB arg reduction operation.".
void requireSupportedCubArgReductionOp(CubArgReductionOp op);

}  // namespace VexaImplementation
