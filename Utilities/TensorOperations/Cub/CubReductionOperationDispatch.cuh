// The functors of every value-reduction semantic combination, for the kernels written once over
// (Op, Pre, Post): each combination becomes one instantiation of a kernel template.
#pragma once

#include "Utilities/TensorOperations/Cub/CubReductionOperations.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionStageSemantics.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation::CubReductionInternal {

using CubReductionKernels::AbsoluteValueFp32;
using CubReductionKernels::AdditiveFinalizeFp32;
using CubReductionKernels::IdentityFp32;
using CubReductionKernels::MultipliesFp32;
using CubReductionKernels::PlusFp32;
using CubReductionKernels::PropagatingMaximumFp32;
using CubReductionKernels::PropagatingMinimumFp32;
using CubReductionKernels::SquareFp32;

/// Calls `run(op, initial, pre, post)` with the functors and identity of the semantics.
template <typename Run>
void withOperation(const CubReductionStageSemantics &s, Run &&run) {
    using T = CubReductionTransform;
    using C = CubReductionCombine;
    using F = CubReductionFinalize;
    // The three finishes of the sums share one runtime functor, which keeps the kernel instances
    // per input type at six.
    const auto finish = [&](auto op, float initial, auto pre) {
        switch (s.finalize) {
            case F::None:
                return run(op, initial, pre, AdditiveFinalizeFp32{1.0f, false});
            case F::Divide:
                return run(op, initial, pre, AdditiveFinalizeFp32{static_cast<float>(s.divisor), false});
            case F::SquareRoot:
                return run(op, initial, pre, AdditiveFinalizeFp32{1.0f, true});
        }
        throw std::logic_error("Unsupported CUB value-reduction stage semantic combination.");
    };
    const float positiveInfinity = std::numeric_limits<float>::infinity(), negativeInfinity = -positiveInfinity;
    if (s.combine == C::Add && s.transform == T::Identity)
        return finish(PlusFp32{}, 0.0f, IdentityFp32{});
    if (s.combine == C::Add && s.transform == T::AbsoluteValue)
        return finish(PlusFp32{}, 0.0f, AbsoluteValueFp32{});
    if (s.combine == C::Add && s.transform == T::Square)
        return finish(PlusFp32{}, 0.0f, SquareFp32{});
    if (s.finalize == F::None && s.transform == T::Identity) {
        if (s.combine == C::Multiply)
            return run(MultipliesFp32{}, 1.0f, IdentityFp32{}, IdentityFp32{});
        if (s.combine == C::Maximum)
            return run(PropagatingMaximumFp32{}, negativeInfinity, IdentityFp32{}, IdentityFp32{});
        if (s.combine == C::Minimum)
            return run(PropagatingMinimumFp32{}, positiveInfinity, IdentityFp32{}, IdentityFp32{});
    }
    throw std::logic_error("Unsupported CUB value-reduction stage semantic combination.");
}

}  // namespace VexaImplementation::CubReductionInternal
