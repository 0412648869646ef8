/*
 * Implements AdamW: Adam's bias-corrected moment step plus a weight decay applied straight to the
 * weights. For each step the host builder advances the counter and computes the scalars, which the
 * expression looks up by name. The snapshot and the counter restore use the same shared state.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/AdamW.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

#include <cmath>

namespace VexaImplementation {

namespace {

using State = AdamWRuntimeState;

// The state is left unused because the expression takes its hyper-parameters from named scalars,
// so new values need no rebuilt expression.
CustomOptimizerUpdateExpressionBuilder makeUpdateExpressionBuilder(std::shared_ptr<State>) {
    return [](const CustomOptimizerUpdateContext &context) -> CustomOptimizerUpdateExpression {
        const OptimizerUpdateTerms terms(context);
        const AdamMoments moments = updateAdamMoments(terms, terms.meanGradient(), "v");
        const Expression w = terms.weights();
        // Decay acts on the old weights and stays out of the moments. With zero moments, w = 1 and
        // alphaWeightDecay = 0.001, the weight still shrinks to 0.999.
        const Expression newWeights = (w - terms.scalar("alphaWeightDecay") * w) -
                                      (terms.scalar("alphaT") * moments.m) / (moments.v.sqrt() + terms.scalar("epsilon"));
        return {{"weights", terms.asWeights(newWeights)}, {"m", moments.m}, {"v", moments.v}};
    };
}

CustomOptimizerRuntimeScalarBuilder makeRuntimeScalarBuilder(std::shared_ptr<State> state) {
    return [state](uint32_t batchSize, const std::string &prefix) -> Optimizer::ScalarMap {
        VEXA_CHECK(batchSize > 0);
        // Advancing first keeps t at 1 or more from a fresh counter, which avoids a zero divisor.
        // At t = 2 with betas 0.9 and 0.999, alphaT is alpha * sqrt(0.001999) / 0.19, about 0.235
        // alpha.
        const float t = advanceStepCounter(state->t);
        const double alphaT = state->alpha * std::sqrt(1.0 - powerOfStep(state->beta2, t)) /
                              (1.0 - powerOfStep(state->beta1, t));
        // The decay factor uses plain alpha without bias correction: alpha 0.01 and weightDecay
        // 0.1 give 0.001 at every step.
        Optimizer::ScalarMap scalars = {{prefix + "alphaT", static_cast<float>(alphaT)},
                                        {prefix + "alphaWeightDecay", state->alpha * state->weightDecay},
                                        {prefix + "invBatchLossScale", inverseBatchLossScale(batchSize)}};
        addMomentScalars(*state, prefix, scalars);
        return scalars;
    };
}

CustomOptimizerHyperParameterSnapshotBuilder makeHyperParameterSnapshotBuilder(std::shared_ptr<State> state) {
    return [state]() -> Optimizer::ScalarMap {
        Optimizer::ScalarMap snapshot = adamFamilySnapshot(*state);
        snapshot["weightDecay"] = state->weightDecay;
        return snapshot;
    };
}

}  // namespace

std::vector<CustomOptimizerStateSpec> AdamWTraits::stateSpecs(const State &) { return lambStateSpecs(); }

BuiltInOptimizerFunctions AdamWTraits::functions(std::shared_ptr<State> state) {
    return {makeUpdateExpressionBuilder(state), makeRuntimeScalarBuilder(state), makeStepCounterUpdateBuilder(state),
            makeHyperParameterSnapshotBuilder(state), makeStepCounterRestoreBuilder(state)};
}

AdamW::AdamW(uint64_t id, float alpha, float beta1, float beta2, float epsilon, float weightDecay)
    : AdamW(id, std::make_shared<State>(State{alpha, beta1, beta2, epsilon, weightDecay, 0.0f})) {}

AdamW::AdamW(uint64_t id, std::shared_ptr<RuntimeState> state)
    : BuiltInOptimizer(id, requireBeta1BelowOne(std::move(state))) {}

void AdamW::setBeta1(float beta1) {
    // Keeps the divisor 1 - beta1^t away from zero.
    VEXA_CHECK(beta1 < 1.0f);
    runtimeState->beta1 = beta1;
}

}  // namespace VexaImplementation
