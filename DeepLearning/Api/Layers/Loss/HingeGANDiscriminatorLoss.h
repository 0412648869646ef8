// The discriminator half of the hinge adversarial objective: max(1 - real, 0) + max(1 + fake, 0),
// element-wise.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

// Configures CompoundLoss for a pair of score tensors, real and fake, with no labels role and no
// tunable parameters. The setters store the tensors by their position in kInputs, and the
// functions in the .cpp file read them by the same positions. Swapping the two roles would
// therefore reverse the direction in which each score is pushed.
struct HingeGANDiscriminatorLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "HingeGANDiscriminatorLoss";
    static constexpr const char *kLayerType = "hinge_gan_discriminator_loss";
    static constexpr std::array<CompoundInputRole, 2> kInputs{{
        scoreRole("real_scores", "realScores", "real_scores_tensor"),
        scoreRole("fake_scores", "fakeScores", "fake_scores_tensor")}};
    // The margin is fixed at 1 in the loss and gradient expressions, so there is nothing to
    // configure.
    static constexpr std::array<CompoundParameter, 0> kParameters{};
    // Covers both entries of kInputs; the message below states the rule for them.
    static constexpr size_t kSameDTypeInputs = 2;
    static constexpr const char *kSameDTypeMessage = "HingeGANDiscriminatorLoss real_scores and fake_scores tensors must have the same dtype.";
    static constexpr const char *kLossDTypeRole = "loss";
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &realScores(Tensor tensor) { return this->setInput(0, tensor); }
        B &fakeScores(Tensor tensor) { return this->setInput(1, tensor); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using HingeGANDiscriminatorLoss = CompoundLoss<HingeGANDiscriminatorLossTrait>;
extern template class CompoundLoss<HingeGANDiscriminatorLossTrait>;

}  // namespace Vexa
