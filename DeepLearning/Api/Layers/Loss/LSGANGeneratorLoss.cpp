// See LSGANGeneratorLoss.h.
#include "DeepLearning/Api/Layers/Loss/LSGANGeneratorLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// The comma expression yields true after register_layer has run, so registration happens while
// this file's statics are initialized.
const bool lsganGeneratorLossRegistered =
    (Loss::register_layer("lsgan_generator_loss", LSGANGeneratorLoss::deserialize), true);
}  // namespace

void LSGANGeneratorLossTrait::check(const CompoundLossView &view) {
    // Axis 0 of the scores is refused when it has no dimensions at all.
    view.require(!view.dims(0).empty(), "!fakeScoresTensor.getDimensions().empty()");
}

Expression LSGANGeneratorLossTrait::loss(const CompoundLossView &view) {
    const Expression fake = view.input(0) - static_cast<double>(view.parameter(0));
    // A score of 0.25 with target 1 gives fake = -0.75 and a loss of 0.28125.
    return (Expression(0.5) * fake) * fake;
}

std::vector<Expression> LSGANGeneratorLossTrait::gradients(const CompoundLossView &view) {
    // The 0.5 cancels the 2 from the square, leaving the plain difference: -0.75 for that score.
    return {view.input(0) - static_cast<double>(view.parameter(0))};
}

template class CompoundLoss<LSGANGeneratorLossTrait>;

}  // namespace Vexa
