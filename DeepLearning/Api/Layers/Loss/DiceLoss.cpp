// See DiceLoss.h.
#include "DeepLearning/Api/Layers/Loss/DiceLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"
#include "DeepLearning/Api/Layers/Loss/OverlapLossTerms.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// The comma expression runs the registration while this file's statics are initialised and then
// yields true, so the constant exists for its side effect.
const bool diceLossRegistered = (Loss::register_layer("dice_loss", DiceLoss::deserialize), true);
}  // namespace

void DiceLossTrait::check(const CompoundLossView &view) {
    view.require(view.parameter(0) >= 0.0f, "smooth >= 0.0f");
    // The axes are dropped here; diceTerms asks for them again with the same arguments, so
    // dimensions the helper refuses are refused during the check.
    getSpatialReductionAxes(view, view.dims(0));
}

namespace {
/// The numerator and the clamped denominator of the Dice ratio.
std::pair<Expression, Expression> diceTerms(const CompoundLossView &view, bool squeezed) {
    const SpatialReductionAxes axes = getSpatialReductionAxes(view, view.dims(0));
    const std::vector<uint64_t> squeeze = squeezed ? axes.squeeze : std::vector<uint64_t>{};
    const Expression p = view.input(0), y = view.input(1), smooth(static_cast<double>(view.parameter(0)));
    const Expression numerator = Expression(2.0) * overlapSum(p * y, axes.reduce, squeeze) + smooth;
    // With smooth 0 and all-zero p and y the sum is 0; the clamp makes the ratio 0 / 1e-7, so the
    // loss is 1 instead of NaN.
    const Expression denominator = ((overlapSum(p, axes.reduce, squeeze) + overlapSum(y, axes.reduce, squeeze)) + smooth).max(1e-7);
    return {numerator, denominator};
}
}  // namespace

Expression DiceLossTrait::loss(const CompoundLossView &view) {
    const auto [numerator, denominator] = diceTerms(view, true);
    return Expression(1.0) - numerator / denominator;
}

// The derivative of 1 - N/D; the clamp of D is not differentiated.
std::vector<Expression> DiceLossTrait::gradients(const CompoundLossView &view) {
    const auto [numerator, denominator] = diceTerms(view, false);
    // Quotient rule with N' = 2y and D' = 1. One element with p = 0.5, y = 1, smooth = 1 has N = 2
    // and D = 2.5, giving (2 - 5) / 6.25 = -0.48.
    return {(numerator - (Expression(2.0) * view.input(1)) * denominator) / (denominator * denominator)};
}

template class CompoundLoss<DiceLossTrait>;

}  // namespace Vexa
