// The Wasserstein critic loss plus weight (|g| - target)^2 per example, where g is the critic's input
// gradient on an interpolated sample, which the network supplies as a third input.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

// Describes the penalised critic loss to the CompoundLoss template through static tables and three
// functions. Position ties the parts together: the index a setter passes is the entry's place in
// kInputs or kParameters, and check, loss and gradients read it back through the view by the same
// index. Reordering a table therefore means changing the setters and the .cpp too. With the
// defaults, a real score of 2, a fake score of 0.5 and a gradient norm of 3 give -1.5 + 10 * (3 -
// 1)^2 = 38.5.
struct WassersteinGANCriticGradientPenaltyLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "WassersteinGANCriticGradientPenaltyLoss";
    static constexpr const char *kLayerType = "wasserstein_gan_critic_gradient_penalty_loss";
    static constexpr std::array<CompoundInputRole, 3> kInputs{{
        scoreRole("real_scores", "realScores", "real_scores_tensor"),
        scoreRole("fake_scores", "fakeScores", "fake_scores_tensor"),
        scoreRole("sample_gradients", "sampleGradients", "sample_gradients_tensor")}};
    // The eps bounds the squared norm, not the norm, so with 1e-12 the smallest norm used is 1e-6.
    static constexpr std::array<CompoundParameter, 3> kParameters{{{"gradient_penalty_weight", 10.0f}, {"target_gradient_norm", 1.0f}, {"eps", 1e-12f}}};
    // Counted from the front of kInputs, so sample_gradients, at position 2, falls outside it.
    static constexpr size_t kSameDTypeInputs = 2;
    static constexpr const char *kSameDTypeMessage = "WassersteinGANCriticGradientPenaltyLoss real_scores and fake_scores tensors must have the same dtype.";
    static constexpr const char *kLossDTypeRole = "loss";
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &realScores(Tensor tensor) { return this->setInput(0, tensor); }
        B &fakeScores(Tensor tensor) { return this->setInput(1, tensor); }
        B &sampleGradients(Tensor tensor) { return this->setInput(2, tensor); }
        B &gradientPenaltyWeight(float value) { return this->setParameter(0, value); }
        B &targetGradientNorm(float value) { return this->setParameter(1, value); }
        B &eps(float value) { return this->setParameter(2, value); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using WassersteinGANCriticGradientPenaltyLoss = CompoundLoss<WassersteinGANCriticGradientPenaltyLossTrait>;
extern template class CompoundLoss<WassersteinGANCriticGradientPenaltyLossTrait>;

}  // namespace Vexa
