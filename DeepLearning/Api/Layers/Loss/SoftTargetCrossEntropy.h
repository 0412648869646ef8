// The cross entropy between the softmax of class logits and a soft target distribution per class,
// element-wise over the classes (the shaping sums them).
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"
#include "DeepLearning/Api/Tensor/RaggedTensor.h"

namespace Vexa {

struct SoftTargetCrossEntropyTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "SoftTargetCrossEntropy";
    static constexpr const char *kLayerType = "soft_target_cross_entropy";
    static constexpr std::array<CompoundInputRole, 2> kInputs{{
        kPredictionsRole,
        labelsRole(CompoundDTypes::FLOATING)}};
    static constexpr std::array<CompoundParameter, 0> kParameters{};
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &predictions(Tensor tensor) { return this->setInput(0, tensor); }
        B &labels(Tensor tensor) { return this->setInput(1, tensor); }
        B &predictions(const RaggedTensor &) { refuseRagged(); }
        B &labels(const RaggedTensor &) { refuseRagged(); }
    };

    /// Ragged predictions and labels need the ragged custom loss, which the engine does not
    /// provide yet: std::runtime_error.
    [[noreturn]] static void refuseRagged();

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using SoftTargetCrossEntropy = CompoundLoss<SoftTargetCrossEntropyTrait>;
extern template class CompoundLoss<SoftTargetCrossEntropyTrait>;

}  // namespace Vexa
