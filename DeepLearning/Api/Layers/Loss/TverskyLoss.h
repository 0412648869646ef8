// One minus the Tversky index of probabilities and targets, per example (and channel, for spatial
// features); alpha weighs false positives and beta false negatives.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

// Describes the Tversky loss to the CompoundLoss template: predictions, labels, three parameters
// and the expressions over them. Setters write by position, so their indices must follow the order
// of the two arrays.
struct TverskyLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "TverskyLoss";
    static constexpr const char *kLayerType = "tversky_loss";
    // Labels must stay at index 1, where gradients reads them; it returns one expression, for the
    // predictions alone.
    static constexpr std::array<CompoundInputRole, 2> kInputs{{
        kPredictionsRole,
        labelsRole(CompoundDTypes::UNSIGNED_LABELS)}};
    // Equal weights of 0.5 make the unsmoothed index the Dice coefficient: 2 true positives, 1
    // false positive and 1 false negative give 2 / 3.
    static constexpr std::array<CompoundParameter, 3> kParameters{{{"alpha", 0.5f}, {"beta", 0.5f}, {"smooth", 1.0f}}};
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &predictions(Tensor tensor) { return this->setInput(0, tensor); }
        B &labels(Tensor tensor) { return this->setInput(1, tensor); }
        B &alpha(float value) { return this->setParameter(0, value); }
        B &beta(float value) { return this->setParameter(1, value); }
        B &smooth(float value) { return this->setParameter(2, value); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using TverskyLoss = CompoundLoss<TverskyLossTrait>;
extern template class CompoundLoss<TverskyLossTrait>;

}  // namespace Vexa
