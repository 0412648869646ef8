// The least-squares generator loss: 0.5 (fake - target)^2, element-wise.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

struct LSGANGeneratorLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "LSGANGeneratorLoss";
    // This must stay equal to the name registered in the .cpp, which is the key a saved layer is
    // looked up by.
    static constexpr const char *kLayerType = "lsgan_generator_loss";
    // Position 0 here is the index that input(0), dims(0) and setInput(0) use.
    static constexpr std::array<CompoundInputRole, 1> kInputs{{
        scoreRole("fake_scores", "fakeScores", "fake_scores_tensor")}};
    // The generator's scores are pulled towards 1 unless target() changes it; parameter(0) reads
    // this entry.
    static constexpr std::array<CompoundParameter, 1> kParameters{{{"target", 1.0f}}};
    static constexpr const char *kLossDTypeRole = "loss";
    // The target is one constant for all scores, so no labels tensor is declared.
    static constexpr int kLabelsInput = kCompoundNoLabels;
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &fakeScores(Tensor tensor) { return this->setInput(0, tensor); }
        B &target(float value) { return this->setParameter(0, value); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    // Returns one gradient, for the single entry of kInputs.
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using LSGANGeneratorLoss = CompoundLoss<LSGANGeneratorLossTrait>;
extern template class CompoundLoss<LSGANGeneratorLossTrait>;

}  // namespace Vexa
