// Definitions of the typed staged full-row entries (CubReductionAsyncRowsLaunch.h), included once
// per family and input type by CubReductionAsync<Family>Rows<Type>.cu.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionAsyncRows.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionAsyncRowsLaunch.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperationDispatch.cuh"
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

template <typename In>
void launchAsyncNarrowRows(const RowStrategyChoice &choice, const ValueReductionLaunch &l,
                           const CubReductionKernels::RowLaneGeometry &g) {
    withOperation(l.semantics, [&](auto op, float initial, auto pre, auto post) {
        AsyncRowsTypedDetail::withWidth<1, 2, 4, 8, 16>(choice.width, [&](auto lanes) {
            CubReductionKernels::launchAsyncNarrowFullRowReduction<In, decltype(op), decltype(pre), decltype(post),
                                                                   decltype(lanes)::value>(
                static_cast<const In *>(l.input), l.output, l.outputCode, g, choice.permutedOutput, op, initial, pre,
                post, l.scale, l.stream);
        });
    });
}

template <typename In>
void launchAsyncWideRows(const RowStrategyChoice &choice, const ValueReductionLaunch &l,
                         const CubReductionKernels::RowLaneGeometry &g) {
    withOperation(l.semantics, [&](auto op, float initial, auto pre, auto post) {
        AsyncRowsTypedDetail::withWidth<2, 4, 8, 16>(choice.width, [&](auto columns) {
            CubReductionKernels::launchAsyncWideFullRowReduction<In, decltype(op), decltype(pre), decltype(post),
                                                                 decltype(columns)::value>(
                static_cast<const In *>(l.input), l.output, l.outputCode, g, choice.permutedOutput, op, initial, pre,
                post, l.scale, l.stream);
        });
    });
}

template <typename In>
void launchAsyncGroupedRows(const RowStrategyChoice &choice, const ValueReductionLaunch &l,
                            const CubReductionKernels::RowLaneGeometry &g) {
    withOperation(l.semantics, [&](auto op, float initial, auto pre, auto post) {
        AsyncRowsTypedDetail::withWidth<2, 4, 8>(choice.width, [&](auto warps) {
            CubReductionKernels::launchAsyncGroupedFullRowReduction<In, decltype(op), decltype(pre), decltype(post),
                                                                    decltype(warps)::value>(
                static_cast<const In *>(l.input), l.output, l.outputCode, g, op, initial, pre, post, l.scale,
                l.stream);
        });
    });
}

}  // namespace VexaImplementation::CubReductionInternal
