// Definitions of the typed pitched and payload-transpose entries (CubReductionLayoutLaunches.h),
// included once per input type by CubReductionViewLayouts<Type>.cu.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionInternalChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionLayoutLaunches.h"
#include "Utilities/TensorOperations/Cub/CubReductionOperationFunctors.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"
#include "Utilities/TensorOperations/Cub/CubReductionViewLayouts.cuh"

namespace VexaImplementation::CubReductionInternal {

template <typename In, typename Op, typename Pre, typename Post>
void launchPitchedRows(const ValueReductionLaunch &l, Op op, float initial, Pre pre, Post post) {
    VEXA_REDUCTION_CHECK(l.geometry != nullptr, "launch.geometry != nullptr");
    CubReductionKernels::launchPitchedTiledFixedSegmentReduction<In, Op, Pre, Post>(
        static_cast<const In *>(l.input), l.output, l.outputCode, *l.geometry, op, initial, pre, post, l.scale,
        l.stream);
}

template <typename In, typename Op, typename Pre, typename Post>
void launchPayloadTransposeRows(const ValueReductionLaunch &l, Op op, float initial, Pre pre, Post post) {
    VEXA_REDUCTION_CHECK(l.geometry != nullptr, "launch.geometry != nullptr");
    CubReductionKernels::launchPayloadTranspose32x33Reduction<In, Op, Pre, Post>(
        static_cast<const In *>(l.input), l.output, l.outputCode, *l.geometry, op, initial, pre, post, l.scale,
        l.stream);
}

}  // namespace VexaImplementation::CubReductionInternal

// Explicit instances for one input type and one functor triple (VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS).
#define VEXA_INSTANTIATE_PITCHED_ROWS(In, Op, Pre, Post)                                                   \
    template void ::VexaImplementation::CubReductionInternal::launchPitchedRows<In, Op, Pre, Post>(         \
        const ::VexaImplementation::CubReductionInternal::ValueReductionLaunch &, Op, float, Pre, Post);
#define VEXA_INSTANTIATE_PAYLOAD_TRANSPOSE_ROWS(In, Op, Pre, Post)                                         \
    template void ::VexaImplementation::CubReductionInternal::launchPayloadTransposeRows<In, Op, Pre, Post>( \
        const ::VexaImplementation::CubReductionInternal::ValueReductionLaunch &, Op, float, Pre, Post);
