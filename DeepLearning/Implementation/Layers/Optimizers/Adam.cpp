/*
 * Implements Adam, with optional AMSGrad, as an update expression plus host scalars worked out for
 * each step. The host side advances the step counter and folds the bias correction into `alphaT`,
 * and the expression then applies that scalar to the new moments. Both sides, the snapshot and the
 * counter restore work on one shared state.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/Adam.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

#include <cmath>

namespace VexaImplementation {

namespace {

using State = AdamRuntimeState;

CustomOptimizerUpdateExpressionBuilder makeUpdateExpressionBuilder(std::shared_ptr<State> state) {
    return [state](const CustomOptimizerUpdateContext &context) -> CustomOptimizerUpdateExpression {
        const OptimizerUpdateTerms terms(context);
        const Expression g = terms.meanGradient();
        const AdamMoments moments = updateAdamMoments(terms, g, "v");
        const bool amsgrad = state->amsgrad;
        // AMSGrad divides by the largest second moment so far: if v falls from 0.04 to 0.01, vhat
        // stays at 0.04 and the step does not grow.
        const Expression vhat = amsgrad ? terms.state("vhat").max(moments.v) : moments.v;
        const Expression w = terms.weights();
        const Expression newWeights = w - (terms.scalar("alphaT") * moments.m) / (vhat.sqrt() + terms.scalar("epsilon"));
        CustomOptimizerUpdateExpression update = {
            {"weights", terms.asWeights(newWeights)}, {"m", moments.m}, {"v", moments.v}};
        // Written only when the flag is set, matching `stateSpecs`, which declares the state under
        // the same condition.
        if (amsgrad) update.emplace_back("vhat", vhat);
        return update;
    };
}

CustomOptimizerRuntimeScalarBuilder makeRuntimeScalarBuilder(std::shared_ptr<State> state) {
    return [state](uint32_t batchSize, const std::string &prefix) -> Optimizer::ScalarMap {
        VEXA_CHECK(batchSize > 0);
        // Each call advances the shared counter, so it must run once per step. The advance comes
        // before the correction because at t = 0 both powers are 1 and the quotient would be 0 /
        // 0. At t = 1 with beta1 = 0.9 and beta2 = 0.999, alphaT is alpha * sqrt(0.001) / 0.1,
        // about 0.316 alpha.
        const float t = advanceStepCounter(state->t);
        const double alphaT = state->alpha * std::sqrt(1.0 - powerOfStep(state->beta2, t)) /
                              (1.0 - powerOfStep(state->beta1, t));
        Optimizer::ScalarMap scalars = {{prefix + "alphaT", static_cast<float>(alphaT)},
                                        {prefix + "invBatchLossScale", inverseBatchLossScale(batchSize)}};
        addMomentScalars(*state, prefix, scalars);
        return scalars;
    };
}

CustomOptimizerHyperParameterSnapshotBuilder makeHyperParameterSnapshotBuilder(std::shared_ptr<State> state) {
    return [state]() -> Optimizer::ScalarMap { return adamFamilySnapshot(*state); };
}

}  // namespace

std::vector<CustomOptimizerStateSpec> AdamTraits::stateSpecs(const State &state) {
    std::vector<CustomOptimizerStateSpec> specs = lambStateSpecs();
    if (state.amsgrad) specs.push_back(CustomOptimizerStateSpec{"vhat", DataType::FP32, std::nullopt, false});
    return specs;
}

BuiltInOptimizerFunctions AdamTraits::functions(std::shared_ptr<State> state) {
    return {makeUpdateExpressionBuilder(state), makeRuntimeScalarBuilder(state), makeStepCounterUpdateBuilder(state),
            makeHyperParameterSnapshotBuilder(state), makeStepCounterRestoreBuilder(state)};
}

Adam::Adam(uint64_t id, float alpha, float beta1, float beta2, float epsilon, bool amsgrad)
    : Adam(id, std::make_shared<State>(State{alpha, beta1, beta2, epsilon, 0.0f, amsgrad})) {}

Adam::Adam(uint64_t id, std::shared_ptr<RuntimeState> state) : BuiltInOptimizer(id, requireBeta1BelowOne(std::move(state))) {}

void Adam::setBeta1(float beta1) {
    // At beta1 = 1 the divisor 1 - beta1^t in `alphaT` would be zero.
    VEXA_CHECK(beta1 < 1.0f);
    runtimeState->beta1 = beta1;
}

}  // namespace VexaImplementation
