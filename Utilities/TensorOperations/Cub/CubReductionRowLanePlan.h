// Host-side launch shape of the row-lane reduction of a dense [outer, reduction, inner] walk: how
// many warps share one row lane (one outer index with 32 / G consecutive inner components) and how
// many blocks of 8 warps the grid has.
#pragma once

#include <cstdint>

namespace VexaImplementation::CubReductionInternal {

struct RowLanePlan {
    /// Row lanes per outer index: ceil(inner / (32 / G)).
    uint64_t lanesPerOuter = 0;
    uint64_t lanes = 0;
    /// Warps of a block sharing one row lane: 1, 2, 4 or 8.
    int32_t warpSplit = 1;
    /// At most 65535; the kernel loops over the rest. 0 for an empty geometry.
    uint32_t blocks = 0;
};

/// The plan for `logicalWarpWidth` G (1, 2, 4, 8 or 16) lanes per inner component. The split aims
/// at about 1024 warps in the grid but never gives a row lane more warps than it has groups of G
/// reduction indices.
RowLanePlan planRowLanes(uint64_t outer, uint64_t reduction, uint64_t inner, uint32_t logicalWarpWidth);

}  // namespace VexaImplementation::CubReductionInternal
