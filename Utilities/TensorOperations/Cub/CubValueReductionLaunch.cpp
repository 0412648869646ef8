// The stage dispatch of the value reductions: picks an operation's entry (CubReduction<Operation>.cu)
// from a stage's semantics; see CubValueReductionLaunch.h.
#include "Utilities/TensorOperations/Cub/CubValueReductionLaunch.h"

#include <stdexcept>

namespace VexaImplementation::CubReductionInternal {

namespace {

using T = CubReductionTransform;
using C = CubReductionCombine;
using F = CubReductionFinalize;

// Maps a stage's transform, combine and finalize to the one query or launcher that computes them.
// Both dispatchers are chains of exact matches over the same nine combinations, listed in
// different orders; since no two tests can hold at once, the order has no effect. A combination
// outside the nine falls through to this message. The query's result sizes the workspace that the
// launcher is later given, so both calls should get the same semantics, geometry and scale.
const char *const unsupportedCombination = "Unsupported CUB value-reduction stage semantic combination.";

}  // namespace

// Nothing is computed here beyond the choice: the arguments pass through unchanged. A combination
// added here must be added to launchReduction too, or a caller would obtain a workspace size and
// then get the exception at launch.
uint64_t queryReductionBytes(const CubReductionStageSemantics &s, DataType inputType, const void *input,
                             uint64_t inputElements, DataType outputType, const void *output,
                             const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    if (s.transform == T::Identity && s.combine == C::Add && s.finalize == F::None)
        return querySumReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale, stream);
    // Divide is the only finalize that reads s.divisor; the other branches ignore it. The divisor
    // is explicit and not taken from the geometry, so a stage folding 8 partial sums of 4 elements
    // each can divide by 32 instead of 8.
    if (s.transform == T::Identity && s.combine == C::Add && s.finalize == F::Divide)
        return querySumDivideReductionBytes(inputType, input, inputElements, outputType, output, geometry, s.divisor,
                                            scale, stream);
    // A square root without squaring suits input that already holds sums of squares: partial sums
    // 9 and 16 add to 25 and finish as 5.
    if (s.transform == T::Identity && s.combine == C::Add && s.finalize == F::SquareRoot)
        return querySumSqrtReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale, stream);
    if (s.transform == T::AbsoluteValue && s.combine == C::Add && s.finalize == F::None)
        return queryL1NormReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale, stream);
    if (s.transform == T::Square && s.combine == C::Add && s.finalize == F::None)
        return querySumSquaresReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale,
                                             stream);
    // Squares the elements itself, so 3 and 4 give 25 and then 5. Feeding it partial sums of
    // squares would square them a second time; the Identity form above is the one for those.
    if (s.transform == T::Square && s.combine == C::Add && s.finalize == F::SquareRoot)
        return queryL2NormReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale, stream);
    // Minimum, maximum and product are matched only with Identity and no finalize. Minimum over
    // absolute values, for instance, reaches the throw.
    if (s.transform == T::Identity && s.finalize == F::None && s.combine == C::Minimum)
        return queryMinReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale, stream);
    if (s.transform == T::Identity && s.finalize == F::None && s.combine == C::Maximum)
        return queryMaxReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale, stream);
    if (s.transform == T::Identity && s.finalize == F::None && s.combine == C::Multiply)
        return queryProductReductionBytes(inputType, input, inputElements, outputType, output, geometry, scale,
                                          stream);
    // Reached, for example, by AbsoluteValue with Add and Divide. A logic_error, since the
    // semantics come from calling code and not from tensor data.
    throw std::logic_error(unsupportedCombination);
}

void launchReduction(const CubReductionStageSemantics &s, const Tensor &workspace, uint64_t bytes, const Tensor &input,
                     const Tensor &output, const CubReductionGeometry &geometry, float scale, const Stream &stream) {
    // The launchers return void, so each return only ends the dispatch after its single launch;
    // without it control would run on to the throw at the end.
    if (s.transform == T::Identity && s.combine == C::Multiply && s.finalize == F::None)
        return launchProductReduction(workspace, bytes, input, output, geometry, scale, stream);
    if (s.transform == T::Identity && s.combine == C::Minimum && s.finalize == F::None)
        return launchMinReduction(workspace, bytes, input, output, geometry, scale, stream);
    if (s.transform == T::Identity && s.combine == C::Maximum && s.finalize == F::None)
        return launchMaxReduction(workspace, bytes, input, output, geometry, scale, stream);
    if (s.transform == T::AbsoluteValue && s.combine == C::Add && s.finalize == F::None)
        return launchL1NormReduction(workspace, bytes, input, output, geometry, scale, stream);
    if (s.transform == T::Square && s.combine == C::Add && s.finalize == F::None)
        return launchSumSquaresReduction(workspace, bytes, input, output, geometry, scale, stream);
    if (s.transform == T::Square && s.combine == C::Add && s.finalize == F::SquareRoot)
        return launchL2NormReduction(workspace, bytes, input, output, geometry, scale, stream);
    if (s.transform == T::Identity && s.combine == C::Add && s.finalize == F::None)
        return launchSumReduction(workspace, bytes, input, output, geometry, scale, stream);
    // As in the query, this is the only branch that forwards s.divisor. The scale is a separate
    // factor applied after the finish: a sum of 12 with divisor 4 and scale 2 gives 6.
    if (s.transform == T::Identity && s.combine == C::Add && s.finalize == F::Divide)
        return launchSumDivideReduction(workspace, bytes, input, output, geometry, s.divisor, scale, stream);
    if (s.transform == T::Identity && s.combine == C::Add && s.finalize == F::SquareRoot)
        return launchSumSqrtReduction(workspace, bytes, input, output, geometry, scale, stream);
    // No launcher has been called when this is thrown, so an unsupported stage enqueues nothing.
    throw std::logic_error(unsupportedCombination);
}

}  // namespace VexaImplementation::CubReductionInternal
