// Definition of the typed row-split entry (CubReductionLayoutLaunches.h), included once per input
// type by CubReductionRowSplitRows<Type>.cu.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionLayoutLaunches.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperationDispatch.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionRowSplit.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"

namespace VexaImplementation::CubReductionInternal {

template <typename In>
void launchRowSplitRows(const ValueReductionLaunch &l) {
    VEXA_REDUCTION_CHECK(l.geometry != nullptr, "launch.geometry != nullptr");
    const CubReductionGeometry &g = *l.geometry;
    withOperation(l.semantics, [&](auto op, float initial, auto pre, auto post) {
        CubReductionKernels::launchRowSplitFullRowReduction<In, decltype(op), decltype(pre), decltype(post)>(
            static_cast<const In *>(l.input), l.output, l.outputCode, g.outer_size, g.reduction_size, g.inner_size,
            l.workspace, l.workspaceBytes, op, initial, pre, post, l.scale, l.stream);
    });
}

}  // namespace VexaImplementation::CubReductionInternal
