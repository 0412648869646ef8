// Which kernel reduces a dense [outer, reduction, inner] walk: the vectorised direct full-row kernel
// when the inner width is one warp of vectors (32, 64, 128, 256 or 512 components) and the input
// base is aligned for its vector loads, the row-lane kernel otherwise. Host-only, so the workspace
// query and the launch take the same decision.
#pragma once

#include <cstdint>

namespace VexaImplementation::CubReductionInternal {

enum class RowReductionStrategy : uint8_t { RowLanes = 0, VectorizedDirect = 1 };

struct RowStrategyChoice {
    RowReductionStrategy strategy = RowReductionStrategy::RowLanes;
    /// The template argument: the vector width N, or the logical warp width G of the row lanes.
    uint32_t width = 1;
    /// The output is [inner][outer] (output strides 1 and outer), written through the shared tile.
    bool permutedOutput = false;
};

/// `outputOuterStride`/`outputInnerStride` describe the output layout; `inputAddress` is the
/// address of the input's first element, `elementBytes` its element size (1, 2 or 4).
RowStrategyChoice chooseRowReductionStrategy(uint64_t outer, uint64_t inner, uint64_t outputOuterStride,
                                             uint64_t outputInnerStride, uint64_t inputAddress,
                                             uint32_t elementBytes);

}  // namespace VexaImplementation::CubReductionInternal
