// The focal variant of binary cross entropy on logits: each element's cross entropy B is scaled by
// the class balance alpha_t and by (1 - p_t)^gamma with p_t = exp(-B), which down-weights the
// well-classified ones. Dense or ragged; it reports no per-output loss.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

struct BinaryFocalLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "BinaryFocalLoss";
    static constexpr const char *kLayerType = "binary_focal_loss";
    static constexpr std::array<CompoundInputRole, 2> kInputs{{kPredictionsRole, labelsRole(CompoundDTypes::UNSIGNED_LABELS)}};
    static constexpr std::array<CompoundParameter, 2> kParameters{{{"gamma", 2.0f}, {"alpha", 0.25f}}};
    static constexpr bool kAcceptsRaggedPair = true;
    static constexpr bool kRaggedPairHasClassAxis = false;
    static constexpr bool kAllowsPerOutput = false;
    template <typename B>
    struct Setters : CompoundSetters<B> {
        /// Logits.
        B &predictions(Tensor tensor) { return this->setInput(0, tensor); }
        B &labels(Tensor tensor) { return this->setInput(1, tensor); }
        /// Ragged logits and labels on one row partition.
        B &predictions(const RaggedTensor &tensor) { return this->setRagged(0, tensor); }
        B &labels(const RaggedTensor &tensor) { return this->setRagged(1, tensor); }
        /// gamma, at least 0 (default 2).
        B &focusingParameter(float value) { return this->setParameter(0, value); }
        /// The weight of the positive class, in [0, 1] (default 0.25); negatives weigh 1 - alpha.
        B &alpha(float value) { return this->setParameter(1, value); }
    };

    /// Checks nothing: the parameters are checked on both roads, as the expressions are made.
    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using BinaryFocalLoss = CompoundLoss<BinaryFocalLossTrait>;
extern template class CompoundLoss<BinaryFocalLossTrait>;

}  // namespace Vexa
