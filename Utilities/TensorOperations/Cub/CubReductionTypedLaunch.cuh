// Definitions of the typed reduction launches, included once per input type by
// CubReductionKernels<Type>.cu.
#pragma once

#include "Utilities/TensorOperations/Arithmetic/ArithmeticLaunchChecks.h"
#include "Utilities/TensorOperations/Cub/CubReductionKernels.cuh"
#include "Utilities/TensorOperations/Cub/CubReductionTypedLaunch.h"

#include <VexaPlatform/KernelLaunch.h>

#include <stdexcept>

namespace VexaImplementation::CubReductionInternal {

namespace TypedLaunchDetail {

using namespace CubReductionKernels;

template <typename In, int Transform, int Combine>
void launchValueShape(const ValueReductionLaunch &l) {
    const In *input = static_cast<const In *>(l.input);
    const ValueEpilogue epilogue{l.output, l.outputCode, static_cast<int32_t>(l.semantics.finalize),
                                 l.semantics.divisor, l.scale};
    const dim3 grid(l.plan.blocks), block(CubReductionPolicy::threads);
    switch (l.plan.shape) {
        case ReductionKernelShape::ThreadPerOutput:
            vexaLaunch((reduceThreadPerOutputKernel<In, Transform, Combine>), grid, block, 0, l.stream, input, l.walk,
                       epilogue);
            break;
        case ReductionKernelShape::WarpPerOutput:
            vexaLaunch((reduceWarpPerOutputKernel<In, Transform, Combine>), grid, block, 0, l.stream, input, l.walk,
                       epilogue);
            break;
        case ReductionKernelShape::BlockPerOutput:
            vexaLaunch((reduceBlockPerOutputKernel<In, Transform, Combine>), grid, block, 0, l.stream, input, l.walk,
                       epilogue);
            break;
        case ReductionKernelShape::Split:
            vexaLaunch((reduceSplitPartialsKernel<In, Transform, Combine>), grid, block, 0, l.stream, input, l.walk,
                       l.plan.chunk, static_cast<float *>(l.workspace));
            ArithmeticLaunchChecks::checkLaunch();
            vexaLaunch((reduceSplitFinishKernel<Combine>), dim3(1), block, 0, l.stream,
                       static_cast<const float *>(l.workspace), l.plan.blocks, epilogue);
            break;
    }
    ArithmeticLaunchChecks::checkLaunch();
}

}  // namespace TypedLaunchDetail

template <typename In>
void launchValueReductionTyped(const ValueReductionLaunch &l) {
    using namespace TypedLaunchDetail;
    using T = CubReductionTransform;
    using C = CubReductionCombine;
    const T t = l.semantics.transform;
    const C c = l.semantics.combine;
    if (t == T::Identity && c == C::Add)
        launchValueShape<In, TransformIdentity, CombineAdd>(l);
    else if (t == T::AbsoluteValue && c == C::Add)
        launchValueShape<In, TransformAbsolute, CombineAdd>(l);
    else if (t == T::Square && c == C::Add)
        launchValueShape<In, TransformSquare, CombineAdd>(l);
    else if (t == T::Identity && c == C::Multiply)
        launchValueShape<In, TransformIdentity, CombineMultiply>(l);
    else if (t == T::Identity && c == C::Minimum)
        launchValueShape<In, TransformIdentity, CombineMinimum>(l);
    else if (t == T::Identity && c == C::Maximum)
        launchValueShape<In, TransformIdentity, CombineMaximum>(l);
    else
        throw std::logic_error("Unsupported CUB value-reduction stage semantic combination.");
}

}  // namespace VexaImplementation::CubReductionInternal
