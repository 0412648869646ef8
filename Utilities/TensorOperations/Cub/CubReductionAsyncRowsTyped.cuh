// Definitions of the typed staged full-row entries (CubReductionAsyncRowsLaunch.h), included once
// per family and input type by CubReductionAsync<Family>Rows<Type>.cu.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionAsyncRows.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionAsyncRowsLaunch.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperationFunctors.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowStrategy.h"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"

#include <stdexcept>
#include <type_traits>

namespace VexaImplementation::CubReductionInternal {

namespace AsyncRowsTypedDetail {

/// Calls `run(std::integral_constant<int, w>{})` for the width w of `width` among `Widths`.
template <int... Widths, typename Run>
void withWidth(uint32_t width, Run &&run) {
    const bool served = ((width == static_cast<uint32_t>(Widths) ? (run(std::integral_constant<int, Widths>{}), true)
                                                                  : false) ||
                         ...);
    if (!served)
        throw std::logic_error("Unsupported staged row-reduction width.");
}

}  // namespace AsyncRowsTypedDetail

template <typename In, typename Op, typename Pre, typename Post>
void launchAsyncNarrowRows(const RowStrategyChoice &choice, const ValueReductionLaunch &l,
                           const CubReductionKernels::RowLaneGeometry &g, Op op, float initial, Pre pre, Post post) {
    AsyncRowsTypedDetail::withWidth<1, 2, 4, 8, 16>(choice.width, [&](auto lanes) {
        CubReductionKernels::launchAsyncNarrowFullRowReduction<In, Op, Pre, Post, decltype(lanes)::value>(
            static_cast<const In *>(l.input), l.output, l.outputCode, g, choice.permutedOutput, op, initial, pre, post,
            l.scale, l.stream);
    });
}

template <typename In, typename Op, typename Pre, typename Post>
void launchAsyncWideRows(const RowStrategyChoice &choice, const ValueReductionLaunch &l,
                         const CubReductionKernels::RowLaneGeometry &g, Op op, float initial, Pre pre, Post post) {
    AsyncRowsTypedDetail::withWidth<2, 4, 8, 16>(choice.width, [&](auto columns) {
        CubReductionKernels::launchAsyncWideFullRowReduction<In, Op, Pre, Post, decltype(columns)::value>(
            static_cast<const In *>(l.input), l.output, l.outputCode, g, choice.permutedOutput, op, initial, pre, post,
            l.scale, l.stream);
    });
}

template <typename In, typename Op, typename Pre, typename Post>
void launchAsyncGroupedRows(const RowStrategyChoice &choice, const ValueReductionLaunch &l,
                            const CubReductionKernels::RowLaneGeometry &g, Op op, float initial, Pre pre, Post post) {
    AsyncRowsTypedDetail::withWidth<2, 4, 8>(choice.width, [&](auto warps) {
        CubReductionKernels::launchAsyncGroupedFullRowReduction<In, Op, Pre, Post, decltype(warps)::value>(
            static_cast<const In *>(l.input), l.output, l.outputCode, g, op, initial, pre, post, l.scale, l.stream);
    });
}

}  // namespace VexaImplementation::CubReductionInternal

// Explicit instances for one input type and one functor triple (VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS).
#define VEXA_ASYNC_ROWS_SIGNATURE(Op, Pre, Post)                                                           \
    (const ::VexaImplementation::CubReductionInternal::RowStrategyChoice &,                                  \
     const ::VexaImplementation::CubReductionInternal::ValueReductionLaunch &,                               \
     const ::VexaImplementation::CubReductionKernels::RowLaneGeometry &, Op, float, Pre, Post)
#define VEXA_INSTANTIATE_ASYNC_NARROW_ROWS(In, Op, Pre, Post) \
    template void ::VexaImplementation::CubReductionInternal::launchAsyncNarrowRows<In, Op, Pre, Post> VEXA_ASYNC_ROWS_SIGNATURE(Op, Pre, Post);
#define VEXA_INSTANTIATE_ASYNC_WIDE_ROWS(In, Op, Pre, Post) \
    template void ::VexaImplementation::CubReductionInternal::launchAsyncWideRows<In, Op, Pre, Post> VEXA_ASYNC_ROWS_SIGNATURE(Op, Pre, Post);
#define VEXA_INSTANTIATE_ASYNC_GROUPED_ROWS(In, Op, Pre, Post) \
    template void ::VexaImplementation::CubReductionInternal::launchAsyncGroupedRows<In, Op, Pre, Post> VEXA_ASYNC_ROWS_SIGNATURE(Op, Pre, Post);
