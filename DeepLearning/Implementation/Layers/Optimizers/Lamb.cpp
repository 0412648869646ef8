/*
 * Supplies the update expression, per-step scalars and snapshot of an Adam-style optimizer whose
 * step is rescaled per tensor. All the functions share one state record: the scalar builder
 * advances its step counter and derives the bias corrections from it, and the expression consumes
 * them by name. Setters write to the same record, so most new values arrive with the next set of
 * scalars, while the trust ratio epsilon is fixed when the expression is built.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/Lamb.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

using State = LambRuntimeState;

CustomOptimizerUpdateExpressionBuilder makeUpdateExpressionBuilder(std::shared_ptr<State> state) {
    return [state](const CustomOptimizerUpdateContext &context) -> CustomOptimizerUpdateExpression {
        const OptimizerUpdateTerms terms(context);
        const std::vector<uint64_t> dims = terms.weightsTensor().getDimensions();
        if (dims.empty()) throw std::invalid_argument("Lamb optimizer requires a non-scalar weight tensor.");
        const Expression g = terms.meanGradient();
        const AdamMoments moments = updateAdamMoments(terms, g, "v");
        const Expression w = terms.weights();
        // Bias correction applies only to this step direction. The raw moments are what the update
        // returns as new state, so the corrections never accumulate in the running averages.
        const Expression r = (moments.m * terms.scalar("invBiasCorrection1")) /
                             ((moments.v * terms.scalar("invBiasCorrection2")).sqrt() + terms.scalar("epsilon"));
        // Decay is added after the moments, so it stays out of m and v, but before the norm, so
        // the trust ratio scales it too.
        const Expression u = r + terms.scalar("weightDecay") * w;
        Expression trust(1.0);
        // Vectors such as biases keep a trust of 1 and take the plain step.
        if (dims.size() >= 2) {
            const Expression weightsNorm = l2Norm(w);
            const Expression updateNorm = l2Norm(u);
            // Becomes a constant of the expression; a later setTrustRatioEpsilon affects only
            // expressions built afterwards.
            const Expression trustRatioEpsilon(static_cast<double>(state->trustRatioEpsilon));
            // With a weight norm of 10 and an update norm of 2 the ratio is about 5, so alpha =
            // 0.01 acts as 0.05 for this tensor.
            trust = trustRatioOrOne(weightsNorm, updateNorm, weightsNorm / (updateNorm + trustRatioEpsilon));
        }
        const Expression newWeights = w - (terms.scalar("alpha") * trust) * u;
        return {{"weights", terms.asWeights(newWeights)}, {"m", moments.m}, {"v", moments.v}};
    };
}

CustomOptimizerRuntimeScalarBuilder makeRuntimeScalarBuilder(std::shared_ptr<State> state) {
    return [state](uint32_t batchSize, const std::string &prefix) -> Optimizer::ScalarMap {
        VEXA_CHECK(batchSize > 0);
        // Each call counts as one step, so the builder must run once per update. The batch size is
        // checked first so that a rejected call leaves t alone.
        const float t = advanceStepCounter(state->t);
        // With beta1 = 0.9 the first correction is 1 / (1 - 0.9) = 10 at t = 1 and 1 / (1 - 0.81),
        // about 5.26, at t = 2. At t = 0 the divisor would be zero, hence the advance beforehand.
        Optimizer::ScalarMap scalars = {
            {prefix + "alpha", state->alpha},
            {prefix + "weightDecay", state->weightDecay},
            {prefix + "invBiasCorrection1", static_cast<float>(1.0 / (1.0 - powerOfStep(state->beta1, t)))},
            {prefix + "invBiasCorrection2", static_cast<float>(1.0 / (1.0 - powerOfStep(state->beta2, t)))},
            {prefix + "invBatchLossScale", inverseBatchLossScale(batchSize)}};
        addMomentScalars(*state, prefix, scalars);
        return scalars;
    };
}

CustomOptimizerHyperParameterSnapshotBuilder makeHyperParameterSnapshotBuilder(std::shared_ptr<State> state) {
    return [state]() -> Optimizer::ScalarMap {
        Optimizer::ScalarMap snapshot = adamFamilySnapshot(*state);
        snapshot["weightDecay"] = state->weightDecay;
        snapshot["trustRatioEpsilon"] = state->trustRatioEpsilon;
        return snapshot;
    };
}

// Returns its argument so that the check fits in an initializer and runs before the base class
// receives the record.
std::shared_ptr<State> validated(std::shared_ptr<State> state) {
    Lamb::validateRuntimeState(*state);
    return state;
}

}  // namespace

std::vector<CustomOptimizerStateSpec> LambTraits::stateSpecs(const State &) { return lambStateSpecs(); }

BuiltInOptimizerFunctions LambTraits::functions(std::shared_ptr<State> state) {
    return {makeUpdateExpressionBuilder(state), makeRuntimeScalarBuilder(state), makeStepCounterUpdateBuilder(state),
            makeHyperParameterSnapshotBuilder(state), makeStepCounterRestoreBuilder(state)};
}

// The clone gets its own record, including the current t, so its steps do not advance the
// original's counter.
std::shared_ptr<State> LambTraits::cloneState(const State &state) { return validated(std::make_shared<State>(state)); }

Lamb::Lamb(uint64_t id, float alpha, float beta1, float beta2, float epsilon, float weightDecay, float trustRatioEpsilon)
    : Lamb(id, validated(std::make_shared<State>(State{alpha, beta1, beta2, epsilon, weightDecay, trustRatioEpsilon, 0.0f}))) {}

Lamb::Lamb(uint64_t id, std::shared_ptr<RuntimeState> state) : BuiltInOptimizer(id, std::move(state)) {}

// A beta of 1 would make the bias correction divide by zero, and a positive epsilon keeps the
// step's divisor above zero where v is 0.
void Lamb::validateRuntimeState(const RuntimeState &state) {
    VEXA_CHECK(state.alpha > 0.0f);
    VEXA_CHECK(state.beta1 >= 0.0f && state.beta1 < 1.0f);
    VEXA_CHECK(state.beta2 >= 0.0f && state.beta2 < 1.0f);
    VEXA_CHECK(state.epsilon > 0.0f);
    VEXA_CHECK(state.weightDecay >= 0.0f);
    VEXA_CHECK(state.trustRatioEpsilon > 0.0f);
    VEXA_CHECK(state.t >= 0.0f);
}

// Also moves the bias corrections, which are computed from t.
void Lamb::setT(float t) {
    VEXA_CHECK(t >= 0.0f);
    runtimeState->t = t;
}
void Lamb::setAlpha(float alpha) {
    VEXA_CHECK(alpha > 0.0f);
    runtimeState->alpha = alpha;
}
void Lamb::setBeta1(float beta1) {
    VEXA_CHECK(beta1 >= 0.0f && beta1 < 1.0f);
    runtimeState->beta1 = beta1;
}
void Lamb::setBeta2(float beta2) {
    VEXA_CHECK(beta2 >= 0.0f && beta2 < 1.0f);
    runtimeState->beta2 = beta2;
}
void Lamb::setEpsilon(float epsilon) {
    VEXA_CHECK(epsilon > 0.0f);
    runtimeState->epsilon = epsilon;
}
void Lamb::setWeightDecay(float weightDecay) {
    VEXA_CHECK(weightDecay >= 0.0f);
    runtimeState->weightDecay = weightDecay;
}
void Lamb::setTrustRatioEpsilon(float trustRatioEpsilon) {
    VEXA_CHECK(trustRatioEpsilon > 0.0f);
    runtimeState->trustRatioEpsilon = trustRatioEpsilon;
}

}  // namespace VexaImplementation
