// Ranks two scores by a +1/-1 target with a hinge of width margin: max(margin - target (x1 - x2), 0),
// element-wise.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

// Describes a two-score ranking loss to the CompoundLoss template as constants and static
// functions. The position of an entry in kInputs is its index everywhere else: the setters, the
// labels index and the view calls in the .cpp use 0 and 1 for the scores and 2 for the target.
// Reordering the inputs therefore means changing those places together.
struct MarginRankingLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "MarginRankingLoss";
    static constexpr const char *kLayerType = "margin_ranking_loss";
    static constexpr std::array<CompoundInputRole, 3> kInputs{{
        scoreRole("input1", "input1", "input1_tensor"),
        scoreRole("input2", "input2", "input2_tensor"),
        {"target", "target", "target_tensor", false, CompoundDTypes::SIGNED_TARGETS, "target"}}};
    // Parameter 0, read as view.parameter(0). At the default of 0, a correctly ordered or tied
    // pair costs nothing.
    static constexpr std::array<CompoundParameter, 1> kParameters{{{"margin", 0.0f}}};
    static constexpr size_t kSameDTypeInputs = 2;
    static constexpr const char *kSameDTypeMessage = "MarginRankingLoss input1 and input2 tensors must have the same dtype.";
    static constexpr const char *kLossDTypeRole = "loss";
    static constexpr int kLabelsInput = 2;
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &input1(Tensor tensor) { return this->setInput(0, tensor); }
        B &input2(Tensor tensor) { return this->setInput(1, tensor); }
        B &target(Tensor tensor) { return this->setInput(2, tensor); }
        B &margin(float value) { return this->setParameter(0, value); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using MarginRankingLoss = CompoundLoss<MarginRankingLossTrait>;
// Stops implicit instantiation in including files, which link to the one in the .cpp.
extern template class CompoundLoss<MarginRankingLossTrait>;

}  // namespace Vexa
