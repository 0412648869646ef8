// The Kullback-Leibler divergence of target class probabilities from the softmax of the logits,
// element-wise over the classes: y (log max(y, 1e-36) - logSoftmax(p)).
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

struct KLDivLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "KLDivLoss";
    static constexpr const char *kLayerType = "kl_div_loss";
    static constexpr std::array<CompoundInputRole, 2> kInputs{{
        kPredictionsRole,
        labelsRole(CompoundDTypes::FLOATING)}};
    static constexpr std::array<CompoundParameter, 0> kParameters{};
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &predictions(Tensor tensor) { return this->setInput(0, tensor); }
        B &labels(Tensor tensor) { return this->setInput(1, tensor); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using KLDivLoss = CompoundLoss<KLDivLossTrait>;
extern template class CompoundLoss<KLDivLossTrait>;

}  // namespace Vexa
