/*
 * Joins a variant's own update expression and host scalars with the snapshot and step-counter
 * functions common to the Adam variants.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/AdamVariantOptimizer.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

namespace VexaImplementation {

CustomOptimizerHyperParameterSnapshotBuilder makeAdamVariantSnapshotBuilder(std::shared_ptr<AdamVariantRuntimeState> state) {
    return [state]() -> Optimizer::ScalarMap { return adamFamilySnapshot(*state); };
}

BuiltInOptimizerFunctions makeAdamVariantFunctions(CustomOptimizerUpdateExpressionBuilder updateExpression,
                                                   CustomOptimizerRuntimeScalarBuilder runtimeScalars,
                                                   std::shared_ptr<AdamVariantRuntimeState> state) {
    // The entries are positional. Each of the last three builders gets its own pointer to the one
    // state, so they all work on the same step counter.
    return {std::move(updateExpression), std::move(runtimeScalars), makeStepCounterUpdateBuilder(state),
            makeAdamVariantSnapshotBuilder(state), makeStepCounterRestoreBuilder(state)};
}

}  // namespace VexaImplementation
