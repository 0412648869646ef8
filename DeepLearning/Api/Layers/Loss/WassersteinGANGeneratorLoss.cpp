// See WassersteinGANGeneratorLoss.h.
#include "DeepLearning/Api/Layers/Loss/WassersteinGANGeneratorLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Registers the generator loss's deserializer under its type string during static initialization,
// and defines the trait functions behind the CompoundLoss instantiated at the end.
const bool wassersteinGANGeneratorLossRegistered =
    (Loss::register_layer("wasserstein_gan_generator_loss", WassersteinGANGeneratorLoss::deserialize), true);
}  // namespace

void WassersteinGANGeneratorLossTrait::check(const CompoundLossView &view) {
    view.require(!view.dims(0).empty(), "!fakeScoresTensor.getDimensions().empty()");
}

Expression WassersteinGANGeneratorLossTrait::loss(const CompoundLossView &view) { return -view.input(0); }

// The derivative of -fake is -1 everywhere; the zero product gives that constant the shape of the
// scores.
std::vector<Expression> WassersteinGANGeneratorLossTrait::gradients(const CompoundLossView &view) { return {view.input(0) * 0.0 - 1.0}; }

template class CompoundLoss<WassersteinGANGeneratorLossTrait>;

}  // namespace Vexa
