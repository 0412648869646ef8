// The typed entries of the staged full-row reductions, one instantiation per input storage type in
// CubReductionAsync<Family>Rows<Type>.cu; each picks the kernel template argument from the strategy
// choice and the functors from the launch's semantics. Internal to the typed value-reduction launch.
#pragma once

namespace VexaImplementation::CubReductionKernels {
struct RowLaneGeometry;
}

namespace VexaImplementation::CubReductionInternal {

struct RowStrategyChoice;
struct ValueReductionLaunch;

template <typename In>
void launchAsyncNarrowRows(const RowStrategyChoice &choice, const ValueReductionLaunch &launch,
                           const CubReductionKernels::RowLaneGeometry &geometry);
template <typename In>
void launchAsyncWideRows(const RowStrategyChoice &choice, const ValueReductionLaunch &launch,
                         const CubReductionKernels::RowLaneGeometry &geometry);
template <typename In>
void launchAsyncGroupedRows(const RowStrategyChoice &choice, const ValueReductionLaunch &launch,
                            const CubReductionKernels::RowLaneGeometry &geometry);

}  // namespace VexaImplementation::CubReductionInternal
