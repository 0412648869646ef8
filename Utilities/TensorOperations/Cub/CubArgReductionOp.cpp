// Arg-reduction operation codes; see CubArgReductionOp.h.
#include "Utilities/TensorOperations/Cub/CubArgReductionOp.h"

#include <stdexcept>

namespace VexaImplementation {

void requireSupportedCubArgReductionOp(CubArgReductionOp op) {
    if (static_cast<uint8_t>(op) > 1)
        throw std::invalid_argument("Unsupported CUB arg reduction operation.");
}

}  // namespace VexaImplementation
