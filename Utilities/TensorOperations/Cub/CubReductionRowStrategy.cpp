// Strategy choice of dense row reductions; see CubReductionRowStrategy.h.
#include "Utilities/TensorOperations/Cub/CubReductionRowStrategy.h"

#include <algorithm>

namespace VexaImplementation::CubReductionInternal {

RowStrategyChoice chooseRowReductionStrategy(uint64_t outer, uint64_t inner, uint64_t outputOuterStride,
                                             uint64_t outputInnerStride, uint64_t inputAddress,
                                             uint32_t elementBytes) {
    RowStrategyChoice choice;
    const bool oneWarpOfVectors = inner == 32 || inner == 64 || inner == 128 || inner == 256 || inner == 512;
    if (!oneWarpOfVectors)
        return choice;
    const uint64_t vector = inner / 32;
    // Every run and lane offset is a multiple of the vector size, so the base decides; a view that
    // starts off that boundary would fault in the vector loads.
    const uint64_t alignment = std::min<uint64_t>(16, vector * elementBytes);
    if (inputAddress % alignment != 0)
        return choice;
    choice.strategy = RowReductionStrategy::VectorizedDirect;
    choice.width = static_cast<uint32_t>(vector);
    choice.permutedOutput = outer > 1 && outputOuterStride == 1 && outputInnerStride == outer;
    return choice;
}

}  // namespace VexaImplementation::CubReductionInternal
