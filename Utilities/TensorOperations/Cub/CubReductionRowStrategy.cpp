// Strategy choice of dense row reductions; see CubReductionRowStrategy.h.
#include "Utilities/TensorOperations/Cub/CubReductionRowStrategy.h"

#include <algorithm>
#include <stdexcept>

namespace VexaImplementation::CubReductionInternal {

namespace {

RowStrategyChoice choose(RowReductionStrategy strategy, uint32_t width, bool permuted) {
    RowStrategyChoice choice;
    choice.strategy = strategy;
    choice.width = width;
    choice.permutedOutput = permuted;
    return choice;
}

uint32_t lanesPerColumn(uint64_t inner) { return inner == 2 ? 16 : inner <= 4 ? 8 : inner <= 8 ? 4 : inner <= 16 ? 2 : 1; }

uint32_t columnsPerLane(uint64_t inner) { return inner <= 64 ? 2 : inner <= 128 ? 4 : inner <= 256 ? 8 : 16; }

}  // namespace

RowStrategyChoice chooseRowReductionStrategy(uint64_t outer, uint64_t inner, uint64_t outputOuterStride,
                                             uint64_t outputInnerStride, uint64_t inputAddress,
                                             uint32_t elementBytes) {
    const bool permuted = outer > 1 && outputOuterStride == 1 && outputInnerStride == outer;
    if (inner <= 1)
        return RowStrategyChoice{};
    const bool oneWarpOfVectors = inner == 32 || inner == 64 || inner == 128 || inner == 256 || inner == 512;
    if (oneWarpOfVectors) {
        const uint64_t vector = inner / 32;
        // Every run and lane offset is a multiple of the vector size, so the base decides; a view
        // that starts off that boundary would fault in the vector loads.
        const uint64_t alignment = std::min<uint64_t>(16, vector * elementBytes);
        if (inputAddress % alignment != 0)
            return RowStrategyChoice{};
        return choose(RowReductionStrategy::VectorizedDirect, static_cast<uint32_t>(vector), permuted);
    }
    if (inner < 32)
        return choose(RowReductionStrategy::AsyncNarrow, lanesPerColumn(inner), permuted);
    if (inner < 512)
        return choose(RowReductionStrategy::AsyncWide, columnsPerLane(inner), permuted);
    if (permuted)
        return choose(RowReductionStrategy::WideComponentTranspose, 16, true);
    if (inner > 4096 && inner % 4096 == 0) {
        // As for the grouped rows: the base decides, and a misaligned view would fault in the
        // 16-byte loads.
        if (inputAddress % 16 != 0)
            return RowStrategyChoice{};
        return choose(RowReductionStrategy::VectorizedDirectBlockSharded, 16, false);
    }
    if (inner > 4096)
        return choose(RowReductionStrategy::ShardRanges, 16, false);
    if (inner == 4096 || inner == 1024 || inner == 2048) {
        // Every row keeps the base's alignment (16 components per thread), so the base decides; a
        // misaligned view would fault in the 16-byte loads.
        if (inputAddress % 16 != 0)
            return RowStrategyChoice{};
        return choose(RowReductionStrategy::VectorizedDirectGrouped, static_cast<uint32_t>(inner / 512), false);
    }
    const uint64_t groups = std::max<uint64_t>((inner + 511) / 512, (inner * elementBytes + 2047) / 2048);
    return choose(RowReductionStrategy::AsyncGrouped, groups <= 2 ? 2 : groups <= 4 ? 4 : 8, false);
}

void requireDenseTiledTraversal(const CubReductionGeometry &geometry) {
    if (geometry.inner_size <= 1 || (!geometry.contiguous_axes && !geometry.permutation_aware_tiled))
        throw std::logic_error(
            "Tiled CUB reduction requires a dense physical [outer,reduction,inner] traversal with trailing width > 1.");
    const bool innerMajorStrides =
        geometry.output_outer_stride == 1 && geometry.output_inner_stride == geometry.outer_size;
    if (geometry.transposed_output[0] && !(geometry.transposed_output[1] && innerMajorStrides))
        throw std::logic_error("Shared-transpose tiled reduction requires dense permuted [inner,outer] output geometry.");
}

}  // namespace VexaImplementation::CubReductionInternal
