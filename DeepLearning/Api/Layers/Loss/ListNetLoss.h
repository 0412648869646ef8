// Learning to rank over fixed-size lists: the cross entropy of the score softmax against the label
// softmax (each over its temperature), one value per list; padded documents (mask at most 0.5) drop out.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"
#include "DeepLearning/Api/Layers/Loss/ListwiseLossCommon.h"

namespace Vexa {

struct ListNetLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "ListNetLoss";
    static constexpr const char *kLayerType = "list_net_loss";
    static constexpr std::array<CompoundInputRole, 3> kInputs{{
        ListwiseLossCommon::kListPredictionsRole,
        ListwiseLossCommon::kListLabelsRole,
        ListwiseLossCommon::kListMaskRole}};
    static constexpr std::array<CompoundParameter, 2> kParameters{{{"score_temperature", 1.0f}, {"label_temperature", 1.0f}}};
    static constexpr const char *kLossDTypeRole = "loss";
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &predictions(Tensor tensor) { return this->setInput(0, tensor); }
        B &labels(Tensor tensor) { return this->setInput(1, tensor); }
        B &mask(Tensor tensor) { return this->setInput(2, tensor); }
        B &scoreTemperature(float value) { return this->setParameter(0, value); }
        B &labelTemperature(float value) { return this->setParameter(1, value); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using ListNetLoss = CompoundLoss<ListNetLossTrait>;
extern template class CompoundLoss<ListNetLossTrait>;

}  // namespace Vexa
