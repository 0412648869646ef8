// Compares two embeddings through their cosine similarity c: 1 - c for a similar pair (target above
// 0), max(c - margin, 0) for a dissimilar one; one value per example.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

// Describes the cosine embedding loss to the CompoundLoss template: its inputs, parameters, names
// and builder setters are compile-time data, and three static functions supply the checks and the
// maths. Inputs and parameters are addressed by position throughout, so the arrays, the setters
// and the view accesses in the functions must keep the same order.
struct CosineEmbeddingLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "CosineEmbeddingLoss";
    static constexpr const char *kLayerType = "cosine_embedding_loss";
    // Positions 0 and 1 are the embeddings and 2 is the target; reordering them would make loss()
    // compare the wrong tensors.
    static constexpr std::array<CompoundInputRole, 3> kInputs{{
        scoreRole("input1", "input1", "input1_tensor"),
        scoreRole("input2", "input2", "input2_tensor"),
        {"target", "target", "target_tensor", false, CompoundDTypes::SIGNED_TARGETS, "target"}}};
    // margin is parameter 0 and eps parameter 1, both in the setters and in view.parameter().
    static constexpr std::array<CompoundParameter, 2> kParameters{{{"margin", 0.0f}, {"eps", 1e-8f}}};
    static constexpr size_t kSameDTypeInputs = 2;
    static constexpr const char *kSameDTypeMessage = "CosineEmbeddingLoss input1 and input2 tensors must have the same dtype.";
    static constexpr const char *kLossDTypeRole = "loss";
    // Index of the target in kInputs.
    static constexpr int kLabelsInput = 2;
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &input1(Tensor tensor) { return this->setInput(0, tensor); }
        B &input2(Tensor tensor) { return this->setInput(1, tensor); }
        B &target(Tensor tensor) { return this->setInput(2, tensor); }
        B &margin(float value) { return this->setParameter(0, value); }
        B &eps(float value) { return this->setParameter(1, value); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using CosineEmbeddingLoss = CompoundLoss<CosineEmbeddingLossTrait>;
extern template class CompoundLoss<CosineEmbeddingLossTrait>;

}  // namespace Vexa
