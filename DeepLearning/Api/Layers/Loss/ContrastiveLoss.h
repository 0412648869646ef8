// The margin-based contrastive loss of pair distances d: d^2 for a similar pair (label above 0.5),
// max(margin - d, 0)^2 for a dissimilar one.
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

// Describes the contrastive loss to CompoundLoss through tables of inputs and parameters,
// functions over a view, and named setters that forward to indexed ones. The indices in Setters
// must follow the order of kInputs and kParameters, on which check, loss and gradients also rely.
struct ContrastiveLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "ContrastiveLoss";
    static constexpr const char *kLayerType = "contrastive_loss";
    static constexpr std::array<CompoundInputRole, 2> kInputs{{
        kPredictionsRole,
        labelsRole(CompoundDTypes::UNSIGNED_LABELS)}};
    static constexpr std::array<CompoundParameter, 1> kParameters{{{"margin", 1.0f}}};
    // Being non-null, this moves the refusal of a bad loss type from the builder setter to
    // validate.
    static constexpr const char *kLossDTypeRole = "predictions";
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &predictions(Tensor tensor) { return this->setInput(0, tensor); }
        B &labels(Tensor tensor) { return this->setInput(1, tensor); }
        B &margin(float value) { return this->setParameter(0, value); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using ContrastiveLoss = CompoundLoss<ContrastiveLossTrait>;
// Keeps including files from instantiating the members themselves; they link to the one
// instantiation in the source file.
extern template class CompoundLoss<ContrastiveLossTrait>;

}  // namespace Vexa
