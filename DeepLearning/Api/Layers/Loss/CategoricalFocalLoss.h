// The focal variant of categorical cross entropy on logits over one class axis:
// -alpha y_c (1 - p_c)^gamma log p_c per class, p the softmax of the logits; dense, or ragged class
// scores on one row partition.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

struct CategoricalFocalLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "CategoricalFocalLoss";
    static constexpr const char *kLayerType = "categorical_focal_loss";
    static constexpr std::array<CompoundInputRole, 2> kInputs{{kPredictionsRole, labelsRole(CompoundDTypes::UNSIGNED_LABELS)}};
    static constexpr std::array<CompoundParameter, 2> kParameters{{{"gamma", 2.0f}, {"alpha", 1.0f}}};
    static constexpr bool kAcceptsRaggedPair = true;
    template <typename B>
    struct Setters : CompoundSetters<B> {
        /// Logits [classes].
        B &predictions(Tensor tensor) { return this->setInput(0, tensor); }
        /// One-hot or soft targets, shaped like the predictions.
        B &labels(Tensor tensor) { return this->setInput(1, tensor); }
        /// Ragged logits, one row of [classes] per token.
        B &predictions(const RaggedTensor &tensor) { return this->setRagged(0, tensor); }
        B &labels(const RaggedTensor &tensor) { return this->setRagged(1, tensor); }
        /// gamma, at least 0 (default 2).
        B &focusingParameter(float value) { return this->setParameter(0, value); }
        /// A scale of the loss, at least 0 (default 1).
        B &alpha(float value) { return this->setParameter(1, value); }
    };

    /// The dense shape checks; the parameters are checked on both roads, as the expressions are made.
    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using CategoricalFocalLoss = CompoundLoss<CategoricalFocalLossTrait>;
extern template class CompoundLoss<CategoricalFocalLossTrait>;

}  // namespace Vexa
