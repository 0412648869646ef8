// The cross entropy between target weights over candidate scores and the softmax of the scores over
// a temperature, element-wise over the candidates (the shaping sums them).
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

struct InfoNCELossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "InfoNCELoss";
    static constexpr const char *kLayerType = "info_nce_loss";
    static constexpr std::array<CompoundInputRole, 2> kInputs{{
        kPredictionsRole,
        labelsRole(CompoundDTypes::FLOATING)}};
    static constexpr std::array<CompoundParameter, 1> kParameters{{{"temperature", 1.0f}}};
    static constexpr const char *kLossDTypeRole = "predictions";
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &predictions(Tensor tensor) { return this->setInput(0, tensor); }
        B &labels(Tensor tensor) { return this->setInput(1, tensor); }
        B &temperature(float value) { return this->setParameter(0, value); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using InfoNCELoss = CompoundLoss<InfoNCELossTrait>;
extern template class CompoundLoss<InfoNCELossTrait>;

}  // namespace Vexa
