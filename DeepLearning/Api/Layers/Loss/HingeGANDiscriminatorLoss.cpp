// See HingeGANDiscriminatorLoss.h.
#include "DeepLearning/Api/Layers/Loss/HingeGANDiscriminatorLoss.h"

#include "DeepLearning/Api/Layers/Loss/CompoundLossImpl.h"

namespace Vexa {

using VexaImplementation::Expression;

namespace {
// Supplies the shape check, loss and gradients of the discriminator's hinge objective, with real
// scores as input 0 and fake scores as input 1. The two terms are independent, so each gradient
// depends on its own score alone.
const bool hingeGANDiscriminatorLossRegistered =
    (Loss::register_layer("hinge_gan_discriminator_loss", HingeGANDiscriminatorLoss::deserialize), true);
}  // namespace

void HingeGANDiscriminatorLossTrait::check(const CompoundLossView &view) {
    view.require(!view.dims(0).empty(), "!realScoresTensor.getDimensions().empty()");
    // Equal shapes let the two terms be added element by element, and extend the non-empty rule to
    // the fake scores.
    view.require(view.dims(0) == view.dims(1), "realScoresTensor.getDimensions() == fakeScoresTensor.getDimensions()");
}

Expression HingeGANDiscriminatorLossTrait::loss(const CompoundLossView &view) {
    return (Expression(1.0) - view.input(0)).max(0.0) + (Expression(1.0) + view.input(1)).max(0.0);
}

// At the hinge point itself the gradient is 0.
std::vector<Expression> HingeGANDiscriminatorLossTrait::gradients(const CompoundLossView &view) {
    // A real score of 0.5 is inside the margin and gets -1; a real score of 2 gets 0.
    return {-Expression::where(Expression(1.0) - view.input(0) > 0.0, 1.0, 0.0),
            Expression::where(Expression(1.0) + view.input(1) > 0.0, 1.0, 0.0)};
}

template class CompoundLoss<HingeGANDiscriminatorLossTrait>;

}  // namespace Vexa
