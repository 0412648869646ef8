// The Wasserstein generator loss: the negated critic score on generated samples, element-wise.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

// Describes the generator loss to the CompoundLoss template: a single score input, no parameters,
// and functions that check it, negate it and return its constant gradient. A fake score of 3 gives
// a loss of -3, so raising the critic's score lowers the loss.
struct WassersteinGANGeneratorLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "WassersteinGANGeneratorLoss";
    static constexpr const char *kLayerType = "wasserstein_gan_generator_loss";
    static constexpr std::array<CompoundInputRole, 1> kInputs{{
        scoreRole("fake_scores", "fakeScores", "fake_scores_tensor")}};
    static constexpr std::array<CompoundParameter, 0> kParameters{};
    static constexpr const char *kLossDTypeRole = "loss";
    // The sole input is a score to be differentiated, so no input position is given the role of
    // labels.
    static constexpr int kLabelsInput = kCompoundNoLabels;
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &fakeScores(Tensor tensor) { return this->setInput(0, tensor); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using WassersteinGANGeneratorLoss = CompoundLoss<WassersteinGANGeneratorLossTrait>;
extern template class CompoundLoss<WassersteinGANGeneratorLossTrait>;

}  // namespace Vexa
