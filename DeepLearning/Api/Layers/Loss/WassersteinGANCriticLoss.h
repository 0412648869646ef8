// The Wasserstein critic loss: fake score minus real score, element-wise.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

// Describes the plain critic loss to the CompoundLoss template: two score inputs, no parameters,
// and functions that check shapes, form the loss and give one gradient per input. Real scores are
// input 0 and fake scores input 1, and the setters and the .cpp both rely on that order; swapping
// the entries would flip the sign of the loss.
struct WassersteinGANCriticLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "WassersteinGANCriticLoss";
    static constexpr const char *kLayerType = "wasserstein_gan_critic_loss";
    static constexpr std::array<CompoundInputRole, 2> kInputs{{
        scoreRole("real_scores", "realScores", "real_scores_tensor"),
        scoreRole("fake_scores", "fakeScores", "fake_scores_tensor")}};
    static constexpr std::array<CompoundParameter, 0> kParameters{};
    static constexpr size_t kSameDTypeInputs = 2;
    static constexpr const char *kSameDTypeMessage = "WassersteinGANCriticLoss real_scores and fake_scores tensors must have the same dtype.";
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

using WassersteinGANCriticLoss = CompoundLoss<WassersteinGANCriticLossTrait>;
// The one instantiation is in the .cpp, which includes CompoundLossImpl.h, so code that includes
// this header needs just the declarations.
extern template class CompoundLoss<WassersteinGANCriticLossTrait>;

}  // namespace Vexa
