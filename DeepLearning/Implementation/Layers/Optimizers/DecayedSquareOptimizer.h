// What Adadelta and RMSprop share: the record (alpha, rho, epsilon), validated setters, the
// runtime scalars alpha and invBatchLossScale, and the snapshot; neither has a step counter.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/BuiltInOptimizer.h"

namespace VexaImplementation {

struct DecayedSquareRuntimeState {
    float alpha = 0.0f;
    /// Decay of the running averages.
    float rho = 0.0f;
    float epsilon = 0.0f;
};

struct DecayedSquareTraitsBase {
    using State = DecayedSquareRuntimeState;
    static constexpr bool sparseRowGradients = true;
    static std::shared_ptr<State> cloneState(const State &state) { return std::make_shared<State>(state); }
};

/// The five functions with the shared scalars and snapshot and no hyper-parameter update or restore.
BuiltInOptimizerFunctions decayedSquareFunctions(std::shared_ptr<DecayedSquareRuntimeState> state,
                                                 CustomOptimizerUpdateExpressionBuilder updateExpression);

template <typename Derived, typename Traits>
class DecayedSquareOptimizer : public BuiltInOptimizer<Derived, Traits> {
   public:
    float getAlpha() const { return this->runtimeState->alpha; }
    float getRho() const { return this->runtimeState->rho; }
    float getEpsilon() const { return this->runtimeState->epsilon; }

    void setAlpha(float alpha) {
        VEXA_CHECK(alpha > 0.0f);
        this->runtimeState->alpha = alpha;
    }
    void setRho(float rho) {
        VEXA_CHECK(rho >= 0.0f && rho < 1.0f);
        this->runtimeState->rho = rho;
    }
    void setEpsilon(float epsilon) {
        VEXA_CHECK(epsilon > 0.0f);
        this->runtimeState->epsilon = epsilon;
    }

   protected:
    using BuiltInOptimizer<Derived, Traits>::BuiltInOptimizer;
};

}  // namespace VexaImplementation
