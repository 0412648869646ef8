// The least-squares discriminator loss: 0.5 ((real - realTarget)^2 + (fake - fakeTarget)^2),
// element-wise.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

// Configures CompoundLoss for real and fake score tensors, with a separate target value for each.
// Inputs and parameters are both ordered real first, then fake. The setters and the functions in
// the .cpp file rely on that order by index, so a change to either table must be carried through
// to both places.
struct LSGANDiscriminatorLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "LSGANDiscriminatorLoss";
    static constexpr const char *kLayerType = "lsgan_discriminator_loss";
    static constexpr std::array<CompoundInputRole, 2> kInputs{{
        scoreRole("real_scores", "realScores", "real_scores_tensor"),
        scoreRole("fake_scores", "fakeScores", "fake_scores_tensor")}};
    // With these defaults, a real score of 1 and a fake score of 0 give zero loss.
    static constexpr std::array<CompoundParameter, 2> kParameters{{{"real_target", 1.0f}, {"fake_target", 0.0f}}};
    // Both score tensors fall under the dtype rule that the next message states.
    static constexpr size_t kSameDTypeInputs = 2;
    static constexpr const char *kSameDTypeMessage = "LSGANDiscriminatorLoss real_scores and fake_scores tensors must have the same dtype.";
    static constexpr const char *kLossDTypeRole = "loss";
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &realScores(Tensor tensor) { return this->setInput(0, tensor); }
        B &fakeScores(Tensor tensor) { return this->setInput(1, tensor); }
        B &realTarget(float value) { return this->setParameter(0, value); }
        B &fakeTarget(float value) { return this->setParameter(1, value); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using LSGANDiscriminatorLoss = CompoundLoss<LSGANDiscriminatorLossTrait>;
// Including files use the instantiation made in the .cpp file, where the implementation header is
// included.
extern template class CompoundLoss<LSGANDiscriminatorLossTrait>;

}  // namespace Vexa
