// Definitions of the typed wide-row entries (CubReductionLayoutLaunches.h), included once per input
// type by CubReductionWideRows<Type>.cu.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionBlockShardedRows.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionLayoutLaunches.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperationDispatch.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionShardPlan.h"
#include "Utilities/TensorOperations/Cub/CubReductionShardRange.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"
#include "Utilities/TensorOperations/Cub/CubReductionWideComponentTranspose.cuh"

namespace VexaImplementation::CubReductionInternal {

template <typename In>
void launchWideComponentTransposeRows(const ValueReductionLaunch &l, const CubReductionKernels::RowLaneGeometry &g) {
    withOperation(l.semantics, [&](auto op, float initial, auto pre, auto post) {
        CubReductionKernels::launchWideComponentTiledSharedTransposeReductionForItems<In, decltype(op), decltype(pre),
                                                                                      decltype(post), 16>(
            static_cast<const In *>(l.input), l.output, l.outputCode, g, op, initial, pre, post, l.scale, l.stream);
    });
}

template <typename In>
void launchShardRangeRows(const ValueReductionLaunch &l, const CubReductionKernels::RowLaneGeometry &g) {
    withOperation(l.semantics, [&](auto op, float initial, auto pre, auto post) {
        using Op = decltype(op);
        using Pre = decltype(pre);
        using Post = decltype(post);
        const In *input = static_cast<const In *>(l.input);
        for (const ShardRange &range : planShardRanges(g.inner, g.outer))
            CubReductionKernels::launchAlignmentSafeVectorizedShardRange<In, Op, Pre, Post, 16>(
                input, l.output, l.outputCode, g, range, op, initial, pre, post, l.scale, l.stream);
    });
}

template <typename In>
void launchBlockShardedRows(const ValueReductionLaunch &l, const CubReductionKernels::RowLaneGeometry &g) {
    withOperation(l.semantics, [&](auto op, float initial, auto pre, auto post) {
        CubReductionKernels::launchVectorizedDirectBlockShardedReduction<In, decltype(op), decltype(pre),
                                                                         decltype(post), 16>(
            static_cast<const In *>(l.input), l.output, l.outputCode, g, op, initial, pre, post, l.scale, l.stream);
    });
}

}  // namespace VexaImplementation::CubReductionInternal
