// The cross entropy between the softmax of class logits and a soft target distribution per class,
// element-wise over the classes (the shaping sums them); dense, or ragged on one row partition.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

struct SoftTargetCrossEntropyTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "SoftTargetCrossEntropy";
    static constexpr const char *kLayerType = "soft_target_cross_entropy";
    static constexpr std::array<CompoundInputRole, 2> kInputs{{
        kPredictionsRole,
        labelsRole(CompoundDTypes::FLOATING)}};
    static constexpr std::array<CompoundParameter, 0> kParameters{};
    static constexpr bool kAcceptsRaggedPair = true;
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &predictions(Tensor tensor) { return this->setInput(0, tensor); }
        B &labels(Tensor tensor) { return this->setInput(1, tensor); }
        B &predictions(const RaggedTensor &tensor) { return this->setRagged(0, tensor); }
        B &labels(const RaggedTensor &tensor) { return this->setRagged(1, tensor); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using SoftTargetCrossEntropy = CompoundLoss<SoftTargetCrossEntropyTrait>;
extern template class CompoundLoss<SoftTargetCrossEntropyTrait>;

}  // namespace Vexa
