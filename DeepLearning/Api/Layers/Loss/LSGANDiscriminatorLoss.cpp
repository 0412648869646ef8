// See LSGANDiscriminatorLoss.h.
#include "DeepLearning/Api/Layers/Loss/LSGANDiscriminatorLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Builds the least-squares discriminator loss and its two gradients, and checks the score shapes.
// Parameter 0 is the target for input 0 and parameter 1 the target for input 1, in both functions.
const bool lsganDiscriminatorLossRegistered =
    (Loss::register_layer("lsgan_discriminator_loss", LSGANDiscriminatorLoss::deserialize), true);
}  // namespace

void LSGANDiscriminatorLossTrait::check(const CompoundLossView &view) {
    // Together with the equality check below, this rules out empty dimensions for both tensors.
    view.require(!view.dims(0).empty(), "!realScoresTensor.getDimensions().empty()");
    view.require(view.dims(0) == view.dims(1), "realScoresTensor.getDimensions() == fakeScoresTensor.getDimensions()");
}

Expression LSGANDiscriminatorLossTrait::loss(const CompoundLossView &view) {
    const Expression real = view.input(0) - static_cast<double>(view.parameter(0));
    const Expression fake = view.input(1) - static_cast<double>(view.parameter(1));
    return Expression(0.5) * (real * real + fake * fake);
}

std::vector<Expression> LSGANDiscriminatorLossTrait::gradients(const CompoundLossView &view) {
    // The factor 0.5 in the loss cancels the 2 from the square, leaving the plain difference: a
    // real score of 0.25 with target 1 gives -0.75.
    return {view.input(0) - static_cast<double>(view.parameter(0)), view.input(1) - static_cast<double>(view.parameter(1))};
}

template class CompoundLoss<LSGANDiscriminatorLossTrait>;

}  // namespace Vexa
