// Definition of the typed row-split entry (CubReductionLayoutLaunches.h), included once per input
// type by CubReductionRowSplitRows<Type>.cu.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionLayoutLaunches.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperationFunctors.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowSplit.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"

namespace VexaImplementation::CubReductionInternal {

template <typename In, typename Op, typename Pre, typename Post>
void launchRowSplitRows(const ValueReductionLaunch &l, Op op, float initial, Pre pre, Post post) {
    VEXA_REDUCTION_CHECK(l.geometry != nullptr, "launch.geometry != nullptr");
    const CubReductionGeometry &g = *l.geometry;
    CubReductionKernels::launchRowSplitFullRowReduction<In, Op, Pre, Post>(
        static_cast<const In *>(l.input), l.output, l.outputCode, g.outer_size, g.reduction_size, g.inner_size,
        l.workspace, l.workspaceBytes, op, initial, pre, post, l.scale, l.stream);
}

}  // namespace VexaImplementation::CubReductionInternal

// Explicit instances for one input type and one functor triple (VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS).
#define VEXA_INSTANTIATE_ROW_SPLIT_ROWS(In, Op, Pre, Post)                                                 \
    template void ::VexaImplementation::CubReductionInternal::launchRowSplitRows<In, Op, Pre, Post>(        \
        const ::VexaImplementation::CubReductionInternal::ValueReductionLaunch &, Op, float, Pre, Post);
