// The generator half of the hinge adversarial objective: the negated fake score, element-wise.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

// Configures CompoundLoss for a single tensor of fake scores. Lowering this loss raises the
// scores, without the margin that the discriminator's loss applies. The one setter and the
// functions in the .cpp file all use input 0.
struct HingeGANGeneratorLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "HingeGANGeneratorLoss";
    static constexpr const char *kLayerType = "hinge_gan_generator_loss";
    static constexpr std::array<CompoundInputRole, 1> kInputs{{
        scoreRole("fake_scores", "fakeScores", "fake_scores_tensor")}};
    static constexpr std::array<CompoundParameter, 0> kParameters{};
    static constexpr const char *kLossDTypeRole = "loss";
    // The sole input is a score tensor, so there is no index that could name labels.
    static constexpr int kLabelsInput = kCompoundNoLabels;
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &fakeScores(Tensor tensor) { return this->setInput(0, tensor); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using HingeGANGeneratorLoss = CompoundLoss<HingeGANGeneratorLossTrait>;
// The matching instantiation is in the .cpp file, which includes CompoundLossImpl.h.
extern template class CompoundLoss<HingeGANGeneratorLossTrait>;

}  // namespace Vexa
