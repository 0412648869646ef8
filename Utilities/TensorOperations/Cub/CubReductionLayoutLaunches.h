// The typed entries of the reductions for wide rows, view layouts and the row split, one
// instantiation per input storage type in CubReduction<Family><Type>.cu; each takes the operation's
// functors (CubReductionOperationFunctors.cuh). Internal to the typed value-reduction launch.
#pragma once

namespace VexaImplementation::CubReductionKernels {
struct RowLaneGeometry;
}

namespace VexaImplementation::CubReductionInternal {

struct ValueReductionLaunch;
struct RowStrategyChoice;

/// Natural rows of 1024, 2048 or 4096 components from a 16-byte aligned base, the choice's width
/// warps per row (CubReductionVectorizedGroupedRows.cuh).
template <typename In, typename Op, typename Pre, typename Post>
void launchVectorizedGroupedRows(const RowStrategyChoice &choice, const ValueReductionLaunch &launch,
                                 const CubReductionKernels::RowLaneGeometry &geometry, Op op, float initial, Pre pre,
                                 Post post);

/// [inner][outer] output, rows of 513 components or more (CubReductionWideComponentTranspose.cuh).
template <typename In, typename Op, typename Pre, typename Post>
void launchWideComponentTransposeRows(const ValueReductionLaunch &launch,
                                      const CubReductionKernels::RowLaneGeometry &geometry, Op op, float initial,
                                      Pre pre, Post post);
/// Rows wider than 4096 components (CubReductionShardRange.cuh, CubReductionShardPlan.h).
template <typename In, typename Op, typename Pre, typename Post>
void launchShardRangeRows(const ValueReductionLaunch &launch, const CubReductionKernels::RowLaneGeometry &geometry,
                          Op op, float initial, Pre pre, Post post);
/// Natural rows of a multiple of 4096 components above 4096 from a 16-byte aligned base
/// (CubReductionBlockShardedRows.cuh).
template <typename In, typename Op, typename Pre, typename Post>
void launchBlockShardedRows(const ValueReductionLaunch &launch, const CubReductionKernels::RowLaneGeometry &geometry,
                            Op op, float initial, Pre pre, Post post);
/// The launch's geometry is pitched, or a payload transpose (CubReductionViewLayouts.cuh).
template <typename In, typename Op, typename Pre, typename Post>
void launchPitchedRows(const ValueReductionLaunch &launch, Op op, float initial, Pre pre, Post post);
template <typename In, typename Op, typename Pre, typename Post>
void launchPayloadTransposeRows(const ValueReductionLaunch &launch, Op op, float initial, Pre pre, Post post);
/// A row-split geometry (CubReductionRowSplit.h); fp32, fp16 and bf16 inputs only.
template <typename In, typename Op, typename Pre, typename Post>
void launchRowSplitRows(const ValueReductionLaunch &launch, Op op, float initial, Pre pre, Post post);

}  // namespace VexaImplementation::CubReductionInternal
