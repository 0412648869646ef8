/*
 * Supplies the functions of a momentum optimizer that scales each tensor's step by a ratio of
 * weight norm to gradient norm. Alpha and weight decay are runtime scalars, read from the shared
 * record at every update. Momentum, the trust coefficient, epsilon and the Nesterov choice are
 * built into the expression, so changing them affects only expressions built later. There is no
 * step counter, so building the scalars does not alter the record.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/Lars.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

using State = LarsRuntimeState;

CustomOptimizerUpdateExpressionBuilder makeUpdateExpressionBuilder(std::shared_ptr<State> state) {
    return [state](const CustomOptimizerUpdateContext &context) -> CustomOptimizerUpdateExpression {
        const OptimizerUpdateTerms terms(context);
        const std::vector<uint64_t> dims = terms.weightsTensor().getDimensions();
        if (dims.empty()) throw std::invalid_argument("LARS optimizer requires a non-scalar weight tensor.");
        const Expression g = terms.meanGradient();
        const Expression w = terms.weights();
        const Expression weightDecay = terms.scalar("weightDecay");
        Expression trust(1.0);
        // Note [Trust ratio of a zero norm]: the update's norm here is the gradient's.
        if (dims.size() >= 2) {
            const Expression weightsNorm = l2Norm(w);
            const Expression gradientNorm = l2Norm(g);
            // With a coefficient of 0.001, a weight norm of 10, a gradient norm of 1 and a decay
            // of 0.01, this gives 0.01 / (1 + 0.1), about 0.0091, ignoring epsilon.
            const Expression ratio = Expression(static_cast<double>(state->trustCoefficient)) * weightsNorm /
                                     (gradientNorm + weightDecay * weightsNorm + Expression(static_cast<double>(state->epsilon)));
            trust = trustRatioOrOne(weightsNorm, gradientNorm, ratio);
        }
        const Expression momentum(static_cast<double>(state->momentum));
        // Alpha and trust are applied before the step enters the velocity. Past steps therefore
        // keep the rate they were taken with, and a new alpha does not rescale them.
        const Expression scaledStep = (terms.scalar("alpha") * trust) * (g + weightDecay * w);
        const Expression velocity = momentum * terms.state("velocity") + scaledStep;
        // The branch is chosen while building, not at each update. With momentum 0.9, an old
        // velocity of 2 and a scaled step of 1, the velocity becomes 2.8; the plain step is 2.8
        // and the Nesterov step 0.9 * 2.8 + 1 = 3.52. The stored velocity is the same either way.
        const Expression step = state->useNesterovMomentum ? momentum * velocity + scaledStep : velocity;
        return {{"weights", terms.asWeights(w - step)}, {"velocity", velocity}};
    };
}

CustomOptimizerRuntimeScalarBuilder makeRuntimeScalarBuilder(std::shared_ptr<State> state) {
    return [state](uint32_t batchSize, const std::string &prefix) -> Optimizer::ScalarMap {
        VEXA_CHECK(batchSize > 0);
        return {{prefix + "alpha", state->alpha},
                {prefix + "weightDecay", state->weightDecay},
                {prefix + "invBatchLossScale", inverseBatchLossScale(batchSize)}};
    };
}

// Reports the whole record, including values that are not runtime scalars; the Nesterov flag is
// encoded as 1 or 0 to fit a map of numbers.
CustomOptimizerHyperParameterSnapshotBuilder makeHyperParameterSnapshotBuilder(std::shared_ptr<State> state) {
    return [state]() -> Optimizer::ScalarMap {
        return {{"alpha", state->alpha},
                {"momentum", state->momentum},
                {"weightDecay", state->weightDecay},
                {"trustCoefficient", state->trustCoefficient},
                {"epsilon", state->epsilon},
                {"useNesterovMomentum", state->useNesterovMomentum ? 1.0f : 0.0f}};
    };
}

std::shared_ptr<State> validated(std::shared_ptr<State> state) {
    Lars::validateRuntimeState(*state);
    return state;
}

}  // namespace

std::vector<CustomOptimizerStateSpec> LarsTraits::stateSpecs(const State &) {
    // With no shape given the velocity follows the weights' shape, but it stays FP32 whatever
    // their element type.
    return {CustomOptimizerStateSpec{"velocity", DataType::FP32, std::nullopt, false}};
}

// The two empty slots are the hyper-parameter update and restore, which Lamb fills with its step
// counter functions.
BuiltInOptimizerFunctions LarsTraits::functions(std::shared_ptr<State> state) {
    return {makeUpdateExpressionBuilder(state), makeRuntimeScalarBuilder(state), {},
            makeHyperParameterSnapshotBuilder(state), {}};
}

std::shared_ptr<State> LarsTraits::cloneState(const State &state) { return validated(std::make_shared<State>(state)); }

Lars::Lars(uint64_t id, float alpha, float momentum, float weightDecay, float trustCoefficient, float epsilon,
           bool useNesterovMomentum)
    : Lars(id, validated(std::make_shared<State>(
                   State{alpha, momentum, weightDecay, trustCoefficient, epsilon, useNesterovMomentum}))) {}

Lars::Lars(uint64_t id, std::shared_ptr<RuntimeState> state) : BuiltInOptimizer(id, std::move(state)) {}

// A positive epsilon keeps the trust ratio's divisor above zero even when both norms are zero.
void Lars::validateRuntimeState(const RuntimeState &state) {
    VEXA_CHECK(state.alpha > 0.0f);
    VEXA_CHECK(state.momentum >= 0.0f);
    VEXA_CHECK(state.weightDecay >= 0.0f);
    VEXA_CHECK(state.trustCoefficient > 0.0f);
    VEXA_CHECK(state.epsilon > 0.0f);
}

void Lars::setAlpha(float alpha) {
    VEXA_CHECK(alpha > 0.0f);
    runtimeState->alpha = alpha;
}
// Reaches the update only through a newly built expression, unlike setAlpha and setWeightDecay,
// which apply from the next set of scalars.
void Lars::setMomentum(float momentum) {
    VEXA_CHECK(momentum >= 0.0f);
    runtimeState->momentum = momentum;
}
void Lars::setWeightDecay(float weightDecay) {
    VEXA_CHECK(weightDecay >= 0.0f);
    runtimeState->weightDecay = weightDecay;
}
void Lars::setTrustCoefficient(float trustCoefficient) {
    VEXA_CHECK(trustCoefficient > 0.0f);
    runtimeState->trustCoefficient = trustCoefficient;
}
void Lars::setEpsilon(float epsilon) {
    VEXA_CHECK(epsilon > 0.0f);
    runtimeState->epsilon = epsilon;
}

}  // namespace VexaImplementation
