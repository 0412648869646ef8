// Definitions of the typed reduction launches, included once per input type by
// CubReductionKernels<Type>.cu.
#pragma once

#include "Utilities/TensorOperations/Arithmetic/ArithmeticLaunchChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionAsyncRowsLaunch.h"
#include "Utilities/TensorOperations/Cub/CubReductionKernels.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionLayoutLaunches.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperationFunctors.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowLanes.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowStrategy.h"
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedRows.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"

#include <VexaPlatform/KernelLaunch.h>

#include <limits>
#include <type_traits>
#include <stdexcept>

namespace VexaImplementation::CubReductionInternal {

namespace TypedLaunchDetail {

using namespace CubReductionKernels;

template <typename In, typename Op, typename Pre, typename Post>
void launchWalkShape(const ValueReductionLaunch &l, Op op, float initial, Pre pre, Post post) {
    const In *input = static_cast<const In *>(l.input);
    const FinalizeAndStoreRuntimeFp32<Post> store{l.output, l.outputCode, post, l.scale};
    const dim3 grid(l.plan.blocks), block(CubReductionPolicy::threads);
    switch (l.plan.shape) {
        case ReductionKernelShape::ThreadPerOutput:
            vexaLaunch((reduceThreadPerOutputKernel<In, Op, Pre, Post>), grid, block, 0, l.stream, input, l.walk, store,
                       op, initial, pre);
            break;
        case ReductionKernelShape::WarpPerOutput:
            vexaLaunch((reduceWarpPerOutputKernel<In, Op, Pre, Post>), grid, block, 0, l.stream, input, l.walk, store, op,
                       initial, pre);
            break;
        case ReductionKernelShape::BlockPerOutput:
            vexaLaunch((reduceBlockPerOutputKernel<In, Op, Pre, Post>), grid, block, 0, l.stream, input, l.walk, store,
                       op, initial, pre);
            break;
        case ReductionKernelShape::Split:
            vexaLaunch((reduceSplitPartialsKernel<In, Op, Pre>), grid, block, 0, l.stream, input, l.walk, l.plan.chunk,
                       static_cast<float *>(l.workspace), op, initial, pre);
            ArithmeticLaunchChecks::checkLaunch();
            vexaLaunch((reduceSplitFinishKernel<Op, Post>), dim3(1), block, 0, l.stream,
                       static_cast<const float *>(l.workspace), l.plan.blocks, store, op, initial);
            break;
    }
    ArithmeticLaunchChecks::checkLaunch();
}

/// The dense [outer, reduction, inner] walks of a tiled geometry (natural or [inner][outer]
/// output); pitched and payload-transposed walks are not of this form.
inline bool asRowLaneGeometry(const ReductionWalk &w, RowLaneGeometry &g) {
    if (w.levels != 2 || w.extent[0] == 0 || w.extent[1] == 0)
        return false;
    if (w.stride[1] == 1 && w.reductionStride == w.extent[1] && w.stride[0] == w.reduction * w.extent[1]) {
        g = RowLaneGeometry{w.extent[0], w.reduction, w.extent[1], w.extent[1], 1};
        return true;
    }
    if (w.stride[0] == 1 && w.reductionStride == w.extent[0] && w.stride[1] == w.reduction * w.extent[0]) {
        g = RowLaneGeometry{w.extent[1], w.reduction, w.extent[0], 1, w.extent[1]};
        return true;
    }
    return false;
}

template <typename In, typename Op, typename Pre, typename Post>
void launchRowStrategy(const RowStrategyChoice &choice, const ValueReductionLaunch &l, const RowLaneGeometry &g, Op op,
                       float initial, Pre pre, Post post) {
    const In *input = static_cast<const In *>(l.input);
    if (choice.strategy == RowReductionStrategy::VectorizedDirect) {
        const auto vectorized = [&](auto width) {
            launchVectorizedDirectFullRowReduction<In, Op, Pre, Post, decltype(width)::value>(
                input, l.output, l.outputCode, g, choice.permutedOutput, op, initial, pre, post, l.scale, l.stream);
        };
        switch (choice.width) {
            case 1:
                return vectorized(std::integral_constant<int, 1>{});
            case 2:
                return vectorized(std::integral_constant<int, 2>{});
            case 4:
                return vectorized(std::integral_constant<int, 4>{});
            case 8:
                return vectorized(std::integral_constant<int, 8>{});
            case 16:
                return vectorized(std::integral_constant<int, 16>{});
        }
        throw std::logic_error("Unsupported vectorised row-reduction width.");
    }
    launchDirectTiledFixedSegmentReductionForRowLanes<In, Op, Pre, Post, 1>(input, l.output, l.outputCode, g, op,
                                                                           initial, pre, post, l.scale, l.stream);
}

}  // namespace TypedLaunchDetail

template <typename In, typename Op, typename Pre, typename Post>
void launchValueReductionTyped(const ValueReductionLaunch &l, Op op, float initial, Pre pre, Post post) {
    using namespace TypedLaunchDetail;
    if constexpr (std::is_same_v<In, float> || std::is_same_v<In, __half> || std::is_same_v<In, __nv_bfloat16>) {
        if (l.rowSplit)
            return launchRowSplitRows<In>(l, op, initial, pre, post);
    }
    const bool tiled = l.geometry != nullptr && l.geometry->path == CubReductionPath::TiledFixedSegment;
    if (tiled && l.geometry->payload_transpose_tiled)
        return launchPayloadTransposeRows<In>(l, op, initial, pre, post);
    if (tiled && l.geometry->pitched_tiled)
        return launchPitchedRows<In>(l, op, initial, pre, post);
    if (tiled)
        requireDenseTiledTraversal(*l.geometry);
    RowLaneGeometry rowLanes{};
    if (asRowLaneGeometry(l.walk, rowLanes)) {
        if (tiled) {
            // The geometry places the output, also [inner][outer] from a natural input.
            rowLanes.outputOuterStride = l.geometry->output_outer_stride;
            rowLanes.outputInnerStride = l.geometry->output_inner_stride;
        }
        const RowStrategyChoice choice = chooseRowReductionStrategy(
            rowLanes.outer, rowLanes.inner, rowLanes.outputOuterStride, rowLanes.outputInnerStride,
            reinterpret_cast<uintptr_t>(l.input), sizeof(In));
        switch (choice.strategy) {
            case RowReductionStrategy::AsyncNarrow:
                return launchAsyncNarrowRows<In>(choice, l, rowLanes, op, initial, pre, post);
            case RowReductionStrategy::AsyncWide:
                return launchAsyncWideRows<In>(choice, l, rowLanes, op, initial, pre, post);
            case RowReductionStrategy::AsyncGrouped:
                return launchAsyncGroupedRows<In>(choice, l, rowLanes, op, initial, pre, post);
            case RowReductionStrategy::WideComponentTranspose:
                return launchWideComponentTransposeRows<In>(l, rowLanes, op, initial, pre, post);
            case RowReductionStrategy::ShardRanges:
                return launchShardRangeRows<In>(l, rowLanes, op, initial, pre, post);
            case RowReductionStrategy::VectorizedDirectBlockSharded:
                return launchBlockShardedRows<In>(l, rowLanes, op, initial, pre, post);
            case RowReductionStrategy::VectorizedDirectGrouped:
                return launchVectorizedGroupedRows<In>(choice, l, rowLanes, op, initial, pre, post);
            case RowReductionStrategy::RowLanes:
            case RowReductionStrategy::VectorizedDirect:
                break;
        }
        return launchRowStrategy<In>(choice, l, rowLanes, op, initial, pre, post);
    }
    launchWalkShape<In>(l, op, initial, pre, post);
}

}  // namespace VexaImplementation::CubReductionInternal

// Explicit instances for one input type and one functor triple (VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS).
#define VEXA_INSTANTIATE_VALUE_REDUCTION_TYPED(In, Op, Pre, Post)                                          \
    template void ::VexaImplementation::CubReductionInternal::launchValueReductionTyped<In, Op, Pre, Post>( \
        const ::VexaImplementation::CubReductionInternal::ValueReductionLaunch &, Op, float, Pre, Post);
