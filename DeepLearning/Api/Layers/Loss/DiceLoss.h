// One minus the soft Dice coefficient of probabilities and targets, per example (and channel, for
// spatial features): 1 - (2 sum(p y) + smooth) / max(sum(p) + sum(y) + smooth, 1e-7).
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

struct DiceLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "DiceLoss";
    static constexpr const char *kLayerType = "dice_loss";
    static constexpr std::array<CompoundInputRole, 2> kInputs{{
        kPredictionsRole,
        labelsRole(CompoundDTypes::UNSIGNED_LABELS)}};
    static constexpr std::array<CompoundParameter, 1> kParameters{{{"smooth", 1.0f}}};
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &predictions(Tensor tensor) { return this->setInput(0, tensor); }
        B &labels(Tensor tensor) { return this->setInput(1, tensor); }
        B &smooth(float value) { return this->setParameter(0, value); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using DiceLoss = CompoundLoss<DiceLossTrait>;
extern template class CompoundLoss<DiceLossTrait>;

}  // namespace Vexa
