// See HingeGANGeneratorLoss.h.
#include "DeepLearning/Api/Layers/Loss/HingeGANGeneratorLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Defines the generator's hinge objective, whose value is linear in the fake score, so its
// gradient is the constant -1 for finite scores.
const bool hingeGANGeneratorLossRegistered =
    (Loss::register_layer("hinge_gan_generator_loss", HingeGANGeneratorLoss::deserialize), true);
}  // namespace

void HingeGANGeneratorLossTrait::check(const CompoundLossView &view) {
    view.require(!view.dims(0).empty(), "!fakeScoresTensor.getDimensions().empty()");
}

Expression HingeGANGeneratorLossTrait::loss(const CompoundLossView &view) { return -view.input(0); }

// Scaling the input by 0 before subtracting 1 builds the constant from the input expression
// instead of a bare literal.
std::vector<Expression> HingeGANGeneratorLossTrait::gradients(const CompoundLossView &view) { return {view.input(0) * 0.0 - 1.0}; }

template class CompoundLoss<HingeGANGeneratorLossTrait>;

}  // namespace Vexa
