// The Tversky loss raised to a focal exponent: pow(max(1 - index, 1e-7), gamma), per example (and
// channel, for spatial features).
#pragma once

#include "DeepLearning/Api/Layers/Loss/CompoundLoss.h"

namespace Vexa {

// Describes the focal Tversky loss to the CompoundLoss template as compile-time tables plus three
// static functions. Positions in the tables are the contract: the setters write by index, and the
// loss code reads inputs and parameters back by the same index. Validation and the expressions are
// defined in the .cpp file.
struct FocalTverskyLossTrait : CompoundTraitDefaults {
    static constexpr const char *kClassName = "FocalTverskyLoss";
    static constexpr const char *kLayerType = "focal_tversky_loss";
    static constexpr std::array<CompoundInputRole, 2> kInputs{{
        kPredictionsRole,
        labelsRole(CompoundDTypes::UNSIGNED_LABELS)}};
    // Reordering these entries means changing the setter indices and the gamma lookup, which is
    // parameter(2), with them.
    static constexpr std::array<CompoundParameter, 4> kParameters{{{"alpha", 0.3f}, {"beta", 0.7f}, {"gamma", 0.75f}, {"smooth", 1.0f}}};
    template <typename B>
    struct Setters : CompoundSetters<B> {
        B &predictions(Tensor tensor) { return this->setInput(0, tensor); }
        B &labels(Tensor tensor) { return this->setInput(1, tensor); }
        B &alpha(float value) { return this->setParameter(0, value); }
        B &beta(float value) { return this->setParameter(1, value); }
        B &gamma(float value) { return this->setParameter(2, value); }
        B &smooth(float value) { return this->setParameter(3, value); }
    };

    static void check(const CompoundLossView &view);
    static VexaImplementation::Expression loss(const CompoundLossView &view);
    static std::vector<VexaImplementation::Expression> gradients(const CompoundLossView &view);
};

using FocalTverskyLoss = CompoundLoss<FocalTverskyLossTrait>;
// Pairs with the explicit instantiation in the .cpp file, so including files don't instantiate the
// class template's members themselves.
extern template class CompoundLoss<FocalTverskyLossTrait>;

}  // namespace Vexa
