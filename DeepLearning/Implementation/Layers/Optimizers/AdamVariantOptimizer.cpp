#include "DeepLearning/Implementation/Layers/Optimizers/AdamVariantOptimizer.h"

namespace VexaImplementation {

CustomOptimizerHyperParameterSnapshotBuilder makeAdamVariantSnapshotBuilder(std::shared_ptr<AdamVariantRuntimeState> state) {
    return [state]() -> Optimizer::ScalarMap {
        return {{"t", state->t},
                {"alpha", state->alpha},
                {"beta1", state->beta1},
                {"beta2", state->beta2},
                {"epsilon", state->epsilon}};
    };
}

BuiltInOptimizerFunctions makeAdamVariantFunctions(CustomOptimizerUpdateExpressionBuilder updateExpression,
                                                   CustomOptimizerRuntimeScalarBuilder runtimeScalars,
                                                   std::shared_ptr<AdamVariantRuntimeState> state) {
    return {std::move(updateExpression), std::move(runtimeScalars), makeStepCounterUpdateBuilder(state),
            makeAdamVariantSnapshotBuilder(state), makeStepCounterRestoreBuilder(state)};
}

}  // namespace VexaImplementation
