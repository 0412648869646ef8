// Definitions of the typed pitched and payload-transpose entries (CubReductionLayoutLaunches.h),
// included once per input type by CubReductionViewLayouts<Type>.cu.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionLayoutLaunches.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperationDispatch.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"
#include "Utilities/TensorOperations/Cub/CubReductionViewLayouts.cuh"

namespace VexaImplementation::CubReductionInternal {

template <typename In>
void launchPitchedRows(const ValueReductionLaunch &l) {
    VEXA_REDUCTION_CHECK(l.geometry != nullptr, "launch.geometry != nullptr");
    withOperation(l.semantics, [&](auto op, float initial, auto pre, auto post) {
        CubReductionKernels::launchPitchedTiledFixedSegmentReduction<In, decltype(op), decltype(pre), decltype(post)>(
            static_cast<const In *>(l.input), l.output, l.outputCode, *l.geometry, op, initial, pre, post, l.scale,
            l.stream);
    });
}

template <typename In>
void launchPayloadTransposeRows(const ValueReductionLaunch &l) {
    VEXA_REDUCTION_CHECK(l.geometry != nullptr, "launch.geometry != nullptr");
    withOperation(l.semantics, [&](auto op, float initial, auto pre, auto post) {
        CubReductionKernels::launchPayloadTranspose32x33Reduction<In, decltype(op), decltype(pre), decltype(post)>(
            static_cast<const In *>(l.input), l.output, l.outputCode, *l.geometry, op, initial, pre, post, l.scale,
            l.stream);
    });
}

}  // namespace VexaImplementation::CubReductionInternal
