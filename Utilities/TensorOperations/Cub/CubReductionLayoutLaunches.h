// The typed entries of the reductions for wide rows, view layouts and the row split, one
// instantiation per input storage type in CubReduction<Family><Type>.cu; each takes the functors
// from the launch's semantics. Internal to the typed value-reduction launch.
#pragma once

namespace VexaImplementation::CubReductionKernels {
struct RowLaneGeometry;
}

namespace VexaImplementation::CubReductionInternal {

struct ValueReductionLaunch;
struct RowStrategyChoice;

/// Natural rows of 1024, 2048 or 4096 components from a 16-byte aligned base, the choice's width
/// warps per row (CubReductionVectorizedGroupedRows.cuh).
template <typename In>
void launchVectorizedGroupedRows(const RowStrategyChoice &choice, const ValueReductionLaunch &launch,
                                 const CubReductionKernels::RowLaneGeometry &geometry);

/// [inner][outer] output, rows of 513 components or more (CubReductionWideComponentTranspose.cuh).
template <typename In>
void launchWideComponentTransposeRows(const ValueReductionLaunch &launch,
                                      const CubReductionKernels::RowLaneGeometry &geometry);
/// Rows wider than 4096 components (CubReductionShardRange.cuh, CubReductionShardPlan.h).
template <typename In>
void launchShardRangeRows(const ValueReductionLaunch &launch, const CubReductionKernels::RowLaneGeometry &geometry);
/// Natural rows of a multiple of 4096 components above 4096 from a 16-byte aligned base
/// (CubReductionBlockShardedRows.cuh).
template <typename In>
void launchBlockShardedRows(const ValueReductionLaunch &launch, const CubReductionKernels::RowLaneGeometry &geometry);
/// The launch's geometry is pitched, or a payload transpose (CubReductionViewLayouts.cuh).
template <typename In>
void launchPitchedRows(const ValueReductionLaunch &launch);
template <typename In>
void launchPayloadTransposeRows(const ValueReductionLaunch &launch);
/// A row-split geometry (CubReductionRowSplit.h); fp32, fp16 and bf16 inputs only.
template <typename In>
void launchRowSplitRows(const ValueReductionLaunch &launch);

}  // namespace VexaImplementation::CubReductionInternal
