// Metric learning over caller-given triplets: max(|a - p| - |a - n| + margin, 0) per example, with
// eps inside each Euclidean distance's square root.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

// Describes the triplet loss to the CompoundLoss template: three score inputs, two parameters,
// their setters and the expressions. Inputs and parameters are addressed by position, so the
// arrays, the setters and the indices used in TripletLoss.cpp must keep the same order.
struct TripletLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "TripletLoss";
    static constexpr const char *kLayerType = "triplet_loss";
    static constexpr std::array<CompoundInputRole, 3> kInputs{{
        scoreRole("anchor", "anchor", "anchor_tensor"),
        scoreRole("positive", "positive", "positive_tensor"),
        scoreRole("negative", "negative", "negative_tensor")}};
    // margin is slot 0 and eps slot 1. eps is added to a squared distance, so its default sets a
    // smallest distance of 0.001, not 1e-6.
    static constexpr std::array<CompoundParameter, 2> kParameters{{{"margin", 1.0f}, {"eps", 1e-6f}}};
    // Covers the whole of kInputs, as the three vectors are subtracted from one another.
    static constexpr size_t kSameDTypeInputs = 3;
    static constexpr const char *kSameDTypeMessage = "TripletLoss anchor, positive, and negative tensors must have the same dtype.";
    static constexpr const char *kLossDTypeRole = "loss";
    // The triplet roles themselves say which examples are alike, so no input serves as labels.
    static constexpr int kLabelsInput = kCompoundLabelsRefused;
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &anchor(Tensor tensor) { return this->setInput(0, tensor); }
        B &positive(Tensor tensor) { return this->setInput(1, tensor); }
        B &negative(Tensor tensor) { return this->setInput(2, tensor); }
        B &margin(float value) { return this->setParameter(0, value); }
        B &eps(float value) { return this->setParameter(1, value); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using TripletLoss = CompoundLoss<TripletLossTrait>;
extern template class CompoundLoss<TripletLossTrait>;

}  // namespace Vexa
