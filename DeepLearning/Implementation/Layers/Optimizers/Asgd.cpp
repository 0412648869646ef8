#include "DeepLearning/Implementation/Layers/Optimizers/Asgd.h"

#include "DeepLearning/Implementation/Layers/Optimizers/AsgdUpdateExpression.h"
#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

#include <cmath>

namespace VexaImplementation {

namespace {

using State = AsgdRuntimeState;

CustomOptimizerRuntimeScalarBuilder makeRuntimeScalarBuilder(std::shared_ptr<State> state) {
    return [state](uint32_t batchSize, const std::string &prefix) -> Optimizer::ScalarMap {
        VEXA_CHECK(batchSize > 0);
        const float t = advanceStepCounter(state->t);
        const double eta = state->alpha / std::pow(static_cast<double>(state->alpha) * state->lambd * t + 1.0,
                                                   static_cast<double>(state->power));
        return {{prefix + "eta", static_cast<float>(eta)},
                {prefix + "lambdEta", static_cast<float>(state->lambd * eta)},
                {prefix + "averagingScale", ASGD::averagingScale(t, state->t0)},
                {prefix + "weightDecay", state->weightDecay},
                {prefix + "invBatchLossScale", inverseBatchLossScale(batchSize)}};
    };
}

CustomOptimizerHyperParameterSnapshotBuilder makeHyperParameterSnapshotBuilder(std::shared_ptr<State> state) {
    return [state]() -> Optimizer::ScalarMap {
        return {{"t", state->t},         {"alpha", state->alpha}, {"lambd", state->lambd},
                {"power", state->power}, {"t0", state->t0},       {"weightDecay", state->weightDecay}};
    };
}

std::shared_ptr<State> validated(std::shared_ptr<State> state) {
    ASGD::validateRuntimeState(*state);
    return state;
}

}  // namespace

std::vector<CustomOptimizerStateSpec> AsgdTraits::stateSpecs(const State &) {
    return {CustomOptimizerStateSpec{"averaged_weights", DataType::FP32, std::nullopt, false}};
}

BuiltInOptimizerFunctions AsgdTraits::functions(std::shared_ptr<State> state) {
    return {buildAsgdUpdateExpression, makeRuntimeScalarBuilder(state), makeStepCounterUpdateBuilder(state),
            makeHyperParameterSnapshotBuilder(state), makeStepCounterRestoreBuilder(state)};
}

std::shared_ptr<State> AsgdTraits::cloneState(const State &state) { return validated(std::make_shared<State>(state)); }

ASGD::ASGD(uint64_t id, float alpha, float lambd, float power, float t0, float weightDecay)
    : ASGD(id, validated(std::make_shared<State>(State{alpha, lambd, power, t0, weightDecay, 0.0f}))) {}

ASGD::ASGD(uint64_t id, std::shared_ptr<RuntimeState> state) : BuiltInOptimizer(id, std::move(state)) {}

void ASGD::validateRuntimeState(const RuntimeState &state) {
    VEXA_CHECK(state.alpha > 0.0f);
    VEXA_CHECK(state.lambd >= 0.0f);
    VEXA_CHECK(state.power >= 0.0f);
    VEXA_CHECK(state.t0 >= 1.0f);
    VEXA_CHECK(state.weightDecay >= 0.0f);
    VEXA_CHECK(state.t >= 0.0f);
}

// Note [Averaging from t0]
// Steps advance t by one, so the steps with t >= t0 are t0' = the first of them, t0' + 1, ...; the
// k-th of them is k = floor(t - t0) + 1 whatever the fractional parts of t and t0. Averaging with
// 1 / k from a zero average gives every averaged step the weight 1 / k. The form 1 / ((t - t0) + 1)
// agrees for a whole t0 but for a fractional one starts below 1 and leaves part of the zero start
// in the average.
float ASGD::averagingScale(float t, float t0) {
    if (!(t >= t0)) return 0.0f;
    const double k = std::floor(static_cast<double>(t) - static_cast<double>(t0)) + 1.0;
    return static_cast<float>(1.0 / k);
}

void ASGD::setAlpha(float alpha) {
    VEXA_CHECK(alpha > 0.0f);
    runtimeState->alpha = alpha;
}

void ASGD::setLambd(float lambd) {
    VEXA_CHECK(lambd >= 0.0f);
    runtimeState->lambd = lambd;
}

void ASGD::setPower(float power) {
    VEXA_CHECK(power >= 0.0f);
    runtimeState->power = power;
}

void ASGD::setT0(float t0) {
    VEXA_CHECK(t0 >= 1.0f);
    runtimeState->t0 = t0;
}

void ASGD::setWeightDecay(float weightDecay) {
    VEXA_CHECK(weightDecay >= 0.0f);
    runtimeState->weightDecay = weightDecay;
}

void ASGD::setT(float t) {
    VEXA_CHECK(t >= 0.0f);
    runtimeState->t = t;
}

}  // namespace VexaImplementation
