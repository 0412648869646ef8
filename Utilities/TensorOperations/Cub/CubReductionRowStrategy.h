// Which kernel reduces a dense [outer, reduction, inner] walk, by the inner width, the output layout
// and the input's alignment:
//  - 32, 64, 128, 256, 512 components with a base aligned for the vector loads: the vectorised
//    direct full-row kernel (N = inner / 32);
//  - 2 to 31: the staged narrow kernel, L lanes per column (16, 8, 4, 2, 1 for 2, 3-4, 5-8, 9-16,
//    17-31);
//  - 33 to 511 (and 257 to 511 with [inner][outer] output, 64/128/256 when misaligned excepted):
//    the staged wide kernel, C columns per lane (2, 4, 8, 16 up to 63, 127, 255, 511);
//  - 513 to 4095 but 1024 and 2048, natural output: the staged grouped kernel, W warps per row;
//  - 1024, 2048 and 4096, natural output, a 16-byte aligned base: the vectorised direct grouped
//    kernel, W = inner / 512 warps per row;
//  - 513 and more with [inner][outer] output: the wide-component shared-transpose kernel;
//  - a multiple of 4096 above 4096, natural output, a 16-byte aligned base: the vectorised direct
//    block-sharded kernel, one 4096-component shard per block;
//  - any other width above 4096, natural output: the shard ranges;
//  - everything else: the row-lane kernel, which takes any width, alignment and output strides.
// Host-only, so the workspace query and the launch take the same decision.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionGeometry.h"

#include <cstdint>

namespace VexaImplementation::CubReductionInternal {

enum class RowReductionStrategy : uint8_t {
    RowLanes = 0,
    VectorizedDirect = 1,
    AsyncNarrow = 2,
    AsyncWide = 3,
    AsyncGrouped = 4,
    WideComponentTranspose = 5,
    ShardRanges = 6,
    VectorizedDirectGrouped = 7,
    VectorizedDirectBlockSharded = 8,
};

struct RowStrategyChoice {
    RowReductionStrategy strategy = RowReductionStrategy::RowLanes;
    /// The template argument: the vector width N, or the logical warp width G of the row lanes, or
    /// the lanes per column L, columns per lane C or warps per row W of the staged kernels, or the
    /// 16 components per thread of the shared transpose, the shard ranges and the block shards.
    uint32_t width = 1;
    /// The output is [inner][outer] (output strides 1 and outer), written through the shared tile.
    bool permutedOutput = false;
};

/// `outputOuterStride`/`outputInnerStride` describe the output layout; `inputAddress` is the
/// address of the input's first element, `elementBytes` its element size (1, 2 or 4).
RowStrategyChoice chooseRowReductionStrategy(uint64_t outer, uint64_t inner, uint64_t outputOuterStride,
                                             uint64_t outputInnerStride, uint64_t inputAddress,
                                             uint32_t elementBytes);

/// What the strategies above may assume of a tiled geometry that is neither pitched nor
/// payload-transposed: an inner width of at least 2, reduced axes that form one run (or one
/// permutation-aware tiled block), and, when the output is marked [inner][outer], both flags set
/// and exactly the strides 1 and outer. Throws std::logic_error otherwise; a hand-made geometry
/// that breaks this would be reduced over the wrong elements.
void requireDenseTiledTraversal(const CubReductionGeometry &geometry);

}  // namespace VexaImplementation::CubReductionInternal
