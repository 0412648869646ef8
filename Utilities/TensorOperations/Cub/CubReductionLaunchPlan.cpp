// Reduction walks and kernel shapes; see CubReductionLaunchPlan.h.
#include "Utilities/TensorOperations/Cub/CubReductionLaunchPlan.h"

#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"

#include <algorithm>

namespace VexaImplementation::CubReductionInternal {

namespace {

// Dividing first and adding one for a remainder avoids the overflow that a + b - 1 could hit near
// the top of uint64_t; b must not be zero.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Entries go in outermost first, and at most three fit the walk's arrays, with no bound check
// here. An empty list leaves zero levels, meaning a single output at offset 0.
void setLevels(ReductionWalk &walk, std::initializer_list<std::pair<uint64_t, uint64_t>> levels) {
    walk.levels = 0;
    for (const auto &[extent, stride] : levels) {
        walk.extent[walk.levels] = extent;
        walk.stride[walk.levels] = stride;
        ++walk.levels;
    }
}

}  // namespace

ReductionWalk makeReductionWalk(const CubReductionGeometry &g) {
    VEXA_REDUCTION_CHECK(isDirectDenseReductionPath(g.path), "isDirectDenseReductionPath(geometry.path)");
    ReductionWalk walk{};
    walk.reduction = g.reduction_size;
    walk.outputs = g.output_elements;
    walk.reductionStride = 1;
    switch (g.path) {
        case CubReductionPath::Full:
            // Dense (also a dense permutation, whose first element is its lowest address) or a
            // strided rank-1 view.
            setLevels(walk, {});
            walk.reductionStride = g.strided_full_reduction ? g.input_stride : 1;
            break;
        case CubReductionPath::FixedSegment:
            // Segments lie back to back, so consecutive outputs start reduction_size elements
            // apart and each segment is read contiguously.
            setLevels(walk, {{g.output_elements, g.reduction_size}});
            break;
        default: {
            const uint64_t r = g.reduction_size;
            // The order of these tests decides the layout: a pitched geometry wins over a payload
            // transpose, and both win over the inner-before-outer permutation.
            if (g.pitched_tiled) {
                const CubReductionPitchedTiledGeometry &t = *g.pitched_tiled;
                setLevels(walk, {{t.outer_size, t.outer_stride}, {t.inner_size, 1}});
                walk.reductionStride = t.reduction_stride;
            } else if (g.payload_transpose_tiled) {
                const CubReductionPayloadTransposeTiledGeometry &t = *g.payload_transpose_tiled;
                const uint64_t bp = t.b_size * t.payload_size;
                // The input is laid out as [a, reduction, b, payload] while the output runs b, a,
                // payload. With a = 2, r = 3, b = 4 and payload 5, bp is 20, so the strides are 5,
                // 60 and 1, and reduced elements are 20 apart.
                setLevels(walk, {{t.b_size, t.payload_size}, {t.a_size, r * bp}, {t.payload_size, 1}});
                walk.reductionStride = bp;
            } else if (g.permutation_aware_tiled && g.permutation_aware_tiled->inner_before_outer) {
                // Same input strides as the natural order below; only the level order is swapped,
                // so the output index advances through outer fastest.
                setLevels(walk, {{g.inner_size, 1}, {g.outer_size, r * g.inner_size}});
                walk.reductionStride = g.inner_size;
            } else {
                setLevels(walk, {{g.outer_size, r * g.inner_size}, {g.inner_size, 1}});
                walk.reductionStride = g.inner_size;
            }
            break;
        }
    }
    return walk;
}

ReductionLaunchPlan planReductionLaunch(const ReductionWalk &walk, uint64_t partialBytes) {
    using P = CubReductionPolicy;
    ReductionLaunchPlan plan;
    if (walk.outputs == 1 && walk.reduction >= P::splitThreshold) {
        plan.shape = ReductionKernelShape::Split;
        // For 200000 elements this gives 4 blocks of 50000 and room for 4 partials. Past 256 *
        // 65536 elements the block count stays at 256 and the chunk grows instead.
        const uint64_t blocks = std::min(ceilDiv(walk.reduction, P::elementsPerSplitBlock), P::maxSplitBlocks);
        plan.blocks = static_cast<uint32_t>(blocks);
        plan.chunk = ceilDiv(walk.reduction, blocks);
        plan.workspaceBytes = blocks * partialBytes;
        return plan;
    }
    // Short contiguous reductions, and strided ones with many outputs or few elements, fall
    // through to one thread per output. For example, 1000 outputs take 125 blocks at 8 warps each,
    // but 4 blocks at 256 threads each.
    if (walk.reductionStride == 1 && walk.reduction > P::threadPerOutputMaxContiguous) {
        plan.shape = ReductionKernelShape::WarpPerOutput;
        plan.blocks = static_cast<uint32_t>(std::min(ceilDiv(walk.outputs, P::warpsPerBlock), P::maxBlocks));
    } else if (walk.reductionStride != 1 && walk.outputs <= P::blockPerOutputMaxOutputs &&
               walk.reduction >= P::blockPerOutputMinReduction) {
        plan.shape = ReductionKernelShape::BlockPerOutput;
        plan.blocks = static_cast<uint32_t>(std::min(walk.outputs, P::maxBlocks));
    } else {
        plan.shape = ReductionKernelShape::ThreadPerOutput;
        plan.blocks = static_cast<uint32_t>(std::min(ceilDiv(walk.outputs, P::threads), P::maxBlocks));
    }
    return plan;
}

}  // namespace VexaImplementation::CubReductionInternal
