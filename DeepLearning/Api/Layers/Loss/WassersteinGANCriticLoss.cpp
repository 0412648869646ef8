// See WassersteinGANCriticLoss.h.
#include "DeepLearning/Api/Layers/Loss/WassersteinGANCriticLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Registers the critic loss's deserializer under its type string during static initialization,
// then defines the trait's check, loss and gradients and instantiates the CompoundLoss built on
// them.
const bool wassersteinGANCriticLossRegistered =
    (Loss::register_layer("wasserstein_gan_critic_loss", WassersteinGANCriticLoss::deserialize), true);
}  // namespace

void WassersteinGANCriticLossTrait::check(const CompoundLossView &view) {
    view.require(!view.dims(0).empty(), "!realScoresTensor.getDimensions().empty()");
    view.require(view.dims(0) == view.dims(1), "realScoresTensor.getDimensions() == fakeScoresTensor.getDimensions()");
}

Expression WassersteinGANCriticLossTrait::loss(const CompoundLossView &view) { return view.input(1) - view.input(0); }

std::vector<Expression> WassersteinGANCriticLossTrait::gradients(const CompoundLossView &view) {
    // The derivatives of fake - real, in input order. Multiplying by 0.0 keeps each constant an
    // expression over its own input, so it takes that input's shape.
    return {view.input(0) * 0.0 - 1.0, view.input(1) * 0.0 + 1.0};
}

template class CompoundLoss<WassersteinGANCriticLossTrait>;

}  // namespace Vexa
