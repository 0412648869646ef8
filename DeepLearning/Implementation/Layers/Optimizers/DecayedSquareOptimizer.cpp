/*
 * Assembles the optimizer functions around one shared record, with the update expression supplied
 * by the caller.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/DecayedSquareOptimizer.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

namespace VexaImplementation {

BuiltInOptimizerFunctions decayedSquareFunctions(std::shared_ptr<DecayedSquareRuntimeState> state,
                                                 CustomOptimizerUpdateExpressionBuilder updateExpression) {
    // Reads the record on each call, so a new alpha applies from the next update without
    // rebuilding the expression. Rho and epsilon are not sent as scalars, only reported in the
    // snapshot.
    CustomOptimizerRuntimeScalarBuilder scalars = [state](uint32_t batchSize, const std::string &prefix) -> Optimizer::ScalarMap {
        VEXA_CHECK(batchSize > 0);
        return {{prefix + "alpha", state->alpha}, {prefix + "invBatchLossScale", inverseBatchLossScale(batchSize)}};
    };
    CustomOptimizerHyperParameterSnapshotBuilder snapshot = [state]() -> Optimizer::ScalarMap {
        return {{"alpha", state->alpha}, {"rho", state->rho}, {"epsilon", state->epsilon}};
    };
    return {std::move(updateExpression), std::move(scalars), {}, std::move(snapshot), {}};
}

}  // namespace VexaImplementation
