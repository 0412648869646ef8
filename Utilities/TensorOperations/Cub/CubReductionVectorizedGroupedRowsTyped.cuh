// Definition of the typed grouped vectorised row entry (CubReductionLayoutLaunches.h), included
// once per input type by CubReductionVectorizedGroupedRows<Type>.cu.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionLayoutLaunches.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperationFunctors.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowStrategy.h"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"
#include "Utilities/TensorOperations/Cub/CubReductionVectorizedGroupedRows.cuh"

#include <stdexcept>

namespace VexaImplementation::CubReductionInternal {

template <typename In, typename Op, typename Pre, typename Post>
void launchVectorizedGroupedRows(const RowStrategyChoice &choice, const ValueReductionLaunch &l,
                                 const CubReductionKernels::RowLaneGeometry &g, Op op, float initial, Pre pre,
                                 Post post) {
    const auto grouped = [&](auto warps) {
        CubReductionKernels::launchVectorizedDirectGroupedFullRowReduction<In, Op, Pre, Post, decltype(warps)::value,
                                                                           16>(
            static_cast<const In *>(l.input), l.output, l.outputCode, g, op, initial, pre, post, l.scale, l.stream);
    };
    switch (choice.width) {
        case 2:
            return grouped(std::integral_constant<int, 2>{});
        case 4:
            return grouped(std::integral_constant<int, 4>{});
        case 8:
            return grouped(std::integral_constant<int, 8>{});
    }
    throw std::logic_error("Unsupported grouped vectorised row-reduction width.");
}

}  // namespace VexaImplementation::CubReductionInternal

// Explicit instances for one input type and one functor triple (VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS).
#define VEXA_INSTANTIATE_VECTORIZED_GROUPED_ROWS(In, Op, Pre, Post)                                        \
    template void ::VexaImplementation::CubReductionInternal::launchVectorizedGroupedRows<In, Op, Pre, Post>( \
        const ::VexaImplementation::CubReductionInternal::RowStrategyChoice &,                                 \
        const ::VexaImplementation::CubReductionInternal::ValueReductionLaunch &,                              \
        const ::VexaImplementation::CubReductionKernels::RowLaneGeometry &, Op, float, Pre, Post);
