/*
 * Expresses the Adagrad step and supplies its host scalars, snapshot and setters. The builders
 * share one runtime state: alpha is fetched for every scalar request, whereas epsilon becomes a
 * constant when the expression is built.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/Adagrad.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

namespace VexaImplementation {

namespace {

using State = AdagradRuntimeState;

CustomOptimizerUpdateExpressionBuilder makeUpdateExpressionBuilder(std::shared_ptr<State> state) {
    return [state](const CustomOptimizerUpdateContext &context) -> CustomOptimizerUpdateExpression {
        const OptimizerUpdateTerms terms(context);
        const Expression g = terms.meanGradient();
        // The sum has no decay, so it never shrinks and steps get smaller. Starting from 0,
        // gradients 3 and then 4 give 9 and 25, and the second step is about alpha * 4 / 5. The
        // new sum, not the old one, divides the step.
        const Expression accumulator = terms.state("accumulator") + g * g;
        const Expression epsilon(static_cast<double>(state->epsilon));
        const Expression w = terms.weights() - (terms.scalar("alpha") * g) / (accumulator.sqrt() + epsilon);
        return {{"weights", terms.asWeights(w)}, {"accumulator", accumulator}};
    };
}

CustomOptimizerRuntimeScalarBuilder makeRuntimeScalarBuilder(std::shared_ptr<State> state) {
    return [state](uint32_t batchSize, const std::string &prefix) -> Optimizer::ScalarMap {
        // The batch size is inverted below, so zero must be refused first.
        VEXA_CHECK(batchSize > 0);
        return {{prefix + "alpha", state->alpha}, {prefix + "invBatchLossScale", inverseBatchLossScale(batchSize)}};
    };
}

}  // namespace

std::vector<CustomOptimizerStateSpec> AdagradTraits::stateSpecs(const State &) {
    return {CustomOptimizerStateSpec{"accumulator", DataType::FP32, std::nullopt, false}};
}

BuiltInOptimizerFunctions AdagradTraits::functions(std::shared_ptr<State> state) {
    // The third and fifth entries stay empty because this state has no step counter to update or
    // restore.
    return {makeUpdateExpressionBuilder(state), makeRuntimeScalarBuilder(state), {},
            [state]() -> Optimizer::ScalarMap { return {{"alpha", state->alpha}, {"epsilon", state->epsilon}}; }, {}};
}

Adagrad::Adagrad(uint64_t id, float alpha, float epsilon) : Adagrad(id, std::make_shared<State>(State{alpha, epsilon})) {}

Adagrad::Adagrad(uint64_t id, std::shared_ptr<RuntimeState> state) : BuiltInOptimizer(id, std::move(state)) {}

void Adagrad::setAlpha(float alpha) {
    VEXA_CHECK(alpha > 0.0f);
    runtimeState->alpha = alpha;
}

void Adagrad::setEpsilon(float epsilon) {
    VEXA_CHECK(epsilon > 0.0f);
    runtimeState->epsilon = epsilon;
}

}  // namespace VexaImplementation
