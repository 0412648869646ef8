// What Adamax, NAdam and RAdam share: one runtime-state layout, validated setters, the
// step-counter hyper-parameter maps and the record before the first step. They differ in state,
// host scalars and update expression.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/BuiltInOptimizer.h"

namespace VexaImplementation {

struct AdamVariantRuntimeState {
    float alpha = 0.0f;
    float beta1 = 0.0f;
    float beta2 = 0.0f;
    float epsilon = 0.0f;
    /// Step counter; 0 before the first step.
    float t = 0.0f;
};

/// The snapshot "t", "alpha", "beta1", "beta2", "epsilon".
CustomOptimizerHyperParameterSnapshotBuilder makeAdamVariantSnapshotBuilder(std::shared_ptr<AdamVariantRuntimeState> state);

/// A variant's five functions: its own update expression and host scalars, then the step-counter
/// update, the snapshot and the step-counter restore every variant shares.
BuiltInOptimizerFunctions makeAdamVariantFunctions(CustomOptimizerUpdateExpressionBuilder updateExpression,
                                                   CustomOptimizerRuntimeScalarBuilder runtimeScalars,
                                                   std::shared_ptr<AdamVariantRuntimeState> state);

template <typename Derived, typename Traits>
class AdamVariantOptimizer : public BuiltInOptimizer<Derived, Traits> {
   public:
    using RuntimeState = AdamVariantRuntimeState;

    float getT() const { return this->runtimeState->t; }
    float getAlpha() const { return this->runtimeState->alpha; }
    float getBeta1() const { return this->runtimeState->beta1; }
    float getBeta2() const { return this->runtimeState->beta2; }
    float getEpsilon() const { return this->runtimeState->epsilon; }

    void setT(float t) {
        VEXA_CHECK(t >= 0.0f);
        this->runtimeState->t = t;
    }
    void setAlpha(float alpha) {
        VEXA_CHECK(alpha > 0.0f);
        this->runtimeState->alpha = alpha;
    }
    void setBeta1(float beta1) {
        VEXA_CHECK(beta1 >= 0.0f && beta1 < 1.0f);
        this->runtimeState->beta1 = beta1;
    }
    void setBeta2(float beta2) {
        VEXA_CHECK(beta2 >= 0.0f && beta2 < 1.0f);
        this->runtimeState->beta2 = beta2;
    }
    void setEpsilon(float epsilon) {
        VEXA_CHECK(epsilon > 0.0f);
        this->runtimeState->epsilon = epsilon;
    }

   protected:
    using BuiltInOptimizer<Derived, Traits>::BuiltInOptimizer;
    /// A record before the first step (t = 0); no value is validated here, only the setters check.
    AdamVariantOptimizer(uint64_t id, float alpha, float beta1, float beta2, float epsilon)
        : BuiltInOptimizer<Derived, Traits>(
              id, std::make_shared<RuntimeState>(RuntimeState{alpha, beta1, beta2, epsilon, 0.0f})) {}
};

/// The shared part of each variant's traits; a variant adds stateSpecs and functions.
struct AdamVariantTraitsBase {
    using State = AdamVariantRuntimeState;
    static constexpr bool sparseRowGradients = true;
    static std::shared_ptr<State> cloneState(const State &state) { return std::make_shared<State>(state); }
};

}  // namespace VexaImplementation
