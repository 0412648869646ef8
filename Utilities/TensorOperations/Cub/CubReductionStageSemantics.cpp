// Stage semantics of the value reductions; see CubReductionStageSemantics.h.
#include "Utilities/TensorOperations/Cub/CubReductionStageSemantics.h"

namespace VexaImplementation::CubReductionInternal {

// Maps a reduction op and its stage's role to a transform, a combine and a finish. It starts from
// a plain sum and changes only what the op needs, so a stage that is neither first nor last just
// combines partial values.
CubReductionStageSemantics makeValueReductionStageSemantics(CubReductionOp op, CubReductionStageRole role,
                                                            uint64_t reductionSize) {
    // Must precede the switch, which has no default: an unknown code would otherwise come out as a
    // plain sum.
    requireSupportedCubReductionOp(op);
    using Role = CubReductionStageRole;
    const bool reads = role == Role::Whole || role == Role::First;     // applies the transform
    const bool finishes = role == Role::Whole || role == Role::Last;  // applies the finish
    CubReductionStageSemantics s;
    switch (op) {
        case CubReductionOp::Sum:
            break;
        case CubReductionOp::Min:
            s.combine = CubReductionCombine::Minimum;
            break;
        case CubReductionOp::Max:
            s.combine = CubReductionCombine::Maximum;
            break;
        case CubReductionOp::Product:
            s.combine = CubReductionCombine::Multiply;
            break;
        case CubReductionOp::Mean:
            // Earlier stages of a mean pass on undivided sums, so the division happens once, by
            // the full count.
            if (finishes) {
                s.finalize = CubReductionFinalize::Divide;
                s.divisor = reductionSize;
            }
            break;
        case CubReductionOp::L1Norm:
            if (reads)
                s.transform = CubReductionTransform::AbsoluteValue;
            break;
        case CubReductionOp::L2Norm:
            // Squaring again in a later stage would corrupt the partials. For 3 and 4 the first
            // stage yields 9 + 16 = 25, and the last takes the root, 5.
            if (reads)
                s.transform = CubReductionTransform::Square;
            if (finishes)
                s.finalize = CubReductionFinalize::SquareRoot;
            break;
        case CubReductionOp::SumSquares:
            if (reads)
                s.transform = CubReductionTransform::Square;
            break;
    }
    return s;
}

}  // namespace VexaImplementation::CubReductionInternal
