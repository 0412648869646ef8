// The functor triples (combine, pre-operation, post-operation) of the value reductions. Every
// launcher and kernel template is written once over (Op, Pre, Post); each instance file
// instantiates its templates for exactly these triples, and each operation's entry unit
// (CubReduction<Operation>.cu) names its own triple and identity.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"

namespace VexaImplementation::CubReductionInternal {

using CubReductionKernels::AbsoluteValueFp32;
using CubReductionKernels::AdditiveFinalizeFp32;
using CubReductionKernels::IdentityFp32;
using CubReductionKernels::MultipliesFp32;
using CubReductionKernels::PlusFp32;
using CubReductionKernels::PropagatingMaximumFp32;
using CubReductionKernels::PropagatingMinimumFp32;
using CubReductionKernels::SquareFp32;

}  // namespace VexaImplementation::CubReductionInternal

/// Calls X(In, Op, Pre, Post) for every triple an operation uses: the sums (plain, mean, divided and
/// square root share the runtime finish AdditiveFinalizeFp32), the L1 norm, the sums of squares
/// (and the L2 norm), the product, the maximum and the minimum.
#define VEXA_FOR_EACH_VALUE_REDUCTION_FUNCTORS(X, In)                                                            \
    X(In, ::VexaImplementation::CubReductionKernels::PlusFp32, ::VexaImplementation::CubReductionKernels::IdentityFp32, \
      ::VexaImplementation::CubReductionKernels::AdditiveFinalizeFp32)                                         \
    X(In, ::VexaImplementation::CubReductionKernels::PlusFp32,                                                     \
      ::VexaImplementation::CubReductionKernels::AbsoluteValueFp32,                                            \
      ::VexaImplementation::CubReductionKernels::IdentityFp32)                                                 \
    X(In, ::VexaImplementation::CubReductionKernels::PlusFp32, ::VexaImplementation::CubReductionKernels::SquareFp32,  \
      ::VexaImplementation::CubReductionKernels::AdditiveFinalizeFp32)                                         \
    X(In, ::VexaImplementation::CubReductionKernels::MultipliesFp32,                                               \
      ::VexaImplementation::CubReductionKernels::IdentityFp32,                                                 \
      ::VexaImplementation::CubReductionKernels::IdentityFp32)                                                 \
    X(In, ::VexaImplementation::CubReductionKernels::PropagatingMaximumFp32,                                       \
      ::VexaImplementation::CubReductionKernels::IdentityFp32,                                                 \
      ::VexaImplementation::CubReductionKernels::IdentityFp32)                                                 \
    X(In, ::VexaImplementation::CubReductionKernels::PropagatingMinimumFp32,                                       \
      ::VexaImplementation::CubReductionKernels::IdentityFp32,                                                 \
      ::VexaImplementation::CubReductionKernels::IdentityFp32)
