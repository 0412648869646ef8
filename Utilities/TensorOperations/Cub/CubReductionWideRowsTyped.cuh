// Definitions of the typed wide-row entries (CubReductionLayoutLaunches.h), included once per input
// type by CubReductionWideRows<Type>.cu.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionBlockShardedRows.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionLayoutLaunches.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperationFunctors.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionShardPlan.h"
#include "Utilities/TensorOperations/Cub/CubReductionShardRange.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"
#include "Utilities/TensorOperations/Cub/CubReductionWideComponentTranspose.cuh"

namespace VexaImplementation::CubReductionInternal {

template <typename In, typename Op, typename Pre, typename Post>
void launchWideComponentTransposeRows(const ValueReductionLaunch &l, const CubReductionKernels::RowLaneGeometry &g,
                                      Op op, float initial, Pre pre, Post post) {
    CubReductionKernels::launchWideComponentTiledSharedTransposeReductionForItems<In, Op, Pre, Post, 16>(
        static_cast<const In *>(l.input), l.output, l.outputCode, g, op, initial, pre, post, l.scale, l.stream);
}

template <typename In, typename Op, typename Pre, typename Post>
void launchShardRangeRows(const ValueReductionLaunch &l, const CubReductionKernels::RowLaneGeometry &g, Op op,
                          float initial, Pre pre, Post post) {
    const In *input = static_cast<const In *>(l.input);
    for (const ShardRange &range : planShardRanges(g.inner, g.outer))
        CubReductionKernels::launchAlignmentSafeVectorizedShardRange<In, Op, Pre, Post, 16>(
            input, l.output, l.outputCode, g, range, op, initial, pre, post, l.scale, l.stream);
}

template <typename In, typename Op, typename Pre, typename Post>
void launchBlockShardedRows(const ValueReductionLaunch &l, const CubReductionKernels::RowLaneGeometry &g, Op op,
                            float initial, Pre pre, Post post) {
    CubReductionKernels::launchVectorizedDirectBlockShardedReduction<In, Op, Pre, Post, 16>(
        static_cast<const In *>(l.input), l.output, l.outputCode, g, op, initial, pre, post, l.scale, l.stream);
}

}  // namespace VexaImplementation::CubReductionInternal

// Explicit instances for one input type and one functor triple (VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS).
#define VEXA_INSTANTIATE_WIDE_COMPONENT_TRANSPOSE_ROWS(In, Op, Pre, Post)                                  \
    template void ::VexaImplementation::CubReductionInternal::launchWideComponentTransposeRows<In, Op, Pre, Post>( \
        const ::VexaImplementation::CubReductionInternal::ValueReductionLaunch &,                              \
        const ::VexaImplementation::CubReductionKernels::RowLaneGeometry &, Op, float, Pre, Post);
#define VEXA_INSTANTIATE_SHARD_RANGE_ROWS(In, Op, Pre, Post)                                               \
    template void ::VexaImplementation::CubReductionInternal::launchShardRangeRows<In, Op, Pre, Post>(      \
        const ::VexaImplementation::CubReductionInternal::ValueReductionLaunch &,                              \
        const ::VexaImplementation::CubReductionKernels::RowLaneGeometry &, Op, float, Pre, Post);
#define VEXA_INSTANTIATE_BLOCK_SHARDED_ROWS(In, Op, Pre, Post)                                             \
    template void ::VexaImplementation::CubReductionInternal::launchBlockShardedRows<In, Op, Pre, Post>(    \
        const ::VexaImplementation::CubReductionInternal::ValueReductionLaunch &,                              \
        const ::VexaImplementation::CubReductionKernels::RowLaneGeometry &, Op, float, Pre, Post);
