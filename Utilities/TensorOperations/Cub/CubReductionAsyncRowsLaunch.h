// The typed entries of the staged full-row reductions, one instantiation per input storage type in
// CubReductionAsync<Family>Rows<Type>.cu; each picks the kernel template argument from the strategy
// choice; the functors are the operation's (CubReductionOperationFunctors.cuh). Internal to the typed value-reduction launch.
#pragma once

namespace VexaImplementation::CubReductionKernels {
struct RowLaneGeometry;
}

namespace VexaImplementation::CubReductionInternal {

struct RowStrategyChoice;
struct ValueReductionLaunch;

template <typename In, typename Op, typename Pre, typename Post>
void launchAsyncNarrowRows(const RowStrategyChoice &choice, const ValueReductionLaunch &launch,
                           const CubReductionKernels::RowLaneGeometry &geometry, Op op, float initial, Pre pre,
                           Post post);
template <typename In, typename Op, typename Pre, typename Post>
void launchAsyncWideRows(const RowStrategyChoice &choice, const ValueReductionLaunch &launch,
                         const CubReductionKernels::RowLaneGeometry &geometry, Op op, float initial, Pre pre,
                         Post post);
template <typename In, typename Op, typename Pre, typename Post>
void launchAsyncGroupedRows(const RowStrategyChoice &choice, const ValueReductionLaunch &launch,
                            const CubReductionKernels::RowLaneGeometry &geometry, Op op, float initial, Pre pre,
                            Post post);

}  // namespace VexaImplementation::CubReductionInternal
