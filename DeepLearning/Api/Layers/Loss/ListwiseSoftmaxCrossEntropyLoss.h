// Learning to rank over fixed-size lists: the cross entropy of the score softmax (over a temperature)
// against the raw relevance labels, one value per list; padded documents (mask at most 0.5) drop out.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"
#include "DeepLearning/Api/Layers/Loss/ListwiseLossCommon.h"

namespace Vexa {

struct ListwiseSoftmaxCrossEntropyLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "ListwiseSoftmaxCrossEntropyLoss";
    static constexpr const char *kLayerType = "listwise_softmax_cross_entropy_loss";
    static constexpr std::array<CompoundInputRole, 3> kInputs{{
        ListwiseLossCommon::kListPredictionsRole,
        ListwiseLossCommon::kListLabelsRole,
        ListwiseLossCommon::kListMaskRole}};
    static constexpr std::array<CompoundParameter, 1> kParameters{{{"temperature", 1.0f}}};
    static constexpr const char *kLossDTypeRole = "loss";
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &predictions(Tensor tensor) { return this->setInput(0, tensor); }
        B &labels(Tensor tensor) { return this->setInput(1, tensor); }
        B &mask(Tensor tensor) { return this->setInput(2, tensor); }
        B &temperature(float value) { return this->setParameter(0, value); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using ListwiseSoftmaxCrossEntropyLoss = CompoundLoss<ListwiseSoftmaxCrossEntropyLossTrait>;
extern template class CompoundLoss<ListwiseSoftmaxCrossEntropyLossTrait>;

}  // namespace Vexa
