/*
 * Implements the update, its step scalar and the learning-rate schedule as closures over one
 * shared state record, so a value changed through a setter or a restore is seen by whichever
 * closure reads it next. The expression builder reads the momentum settings when it builds, the
 * scalar builder reads the current rate per call, and the hyper-parameter update moves that rate
 * on when the epoch changes.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/Sgd.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

#include <cmath>

namespace VexaImplementation {

namespace {

using State = SgdRuntimeState;

CustomOptimizerUpdateExpressionBuilder makeUpdateExpressionBuilder(std::shared_ptr<State> state) {
    return [state](const CustomOptimizerUpdateContext &context) -> CustomOptimizerUpdateExpression {
        const OptimizerUpdateTerms terms(context);
        const Expression w = terms.weights();
        // The gradient is used as it comes, without meanGradient, because the step scalar already
        // contains the division by the batch size.
        const Expression step = terms.scalar("step") * context.gradient();
        // The same test as in stateSpecs, so the velocity state is used just when it has been
        // declared. Written as a negation, it also sends a NaN momentum down the plain path.
        if (!(state->momentum > 0.0f)) return {{"weights", terms.asWeights(w - step)}};
        const Expression momentum(static_cast<double>(state->momentum));
        const Expression velocity = terms.asWeights(momentum * terms.state("velocity") - step);
        // Velocity already contains the minus sign of the step, so it is added. With momentum 0.9,
        // old velocity 0 and step 0.1, velocity is -0.1: the plain form moves w by -0.1, the
        // Nesterov form by -0.09 - 0.1 = -0.19.
        const Expression newWeights = state->useNesterovMomentum ? w + momentum * velocity - step : w + velocity;
        return {{"weights", terms.asWeights(newWeights)}, {"velocity", velocity}};
    };
}

CustomOptimizerRuntimeScalarBuilder makeRuntimeScalarBuilder(std::shared_ptr<State> state) {
    return [state](uint32_t batchSize, const std::string &prefix) -> Optimizer::ScalarMap {
        VEXA_CHECK(batchSize > 0);
        // A rate of 0.1 with a batch of 32 gives a step of 0.003125. The check above keeps the
        // divisor from being 0.
        return {{prefix + "step", state->currentLearningRate / static_cast<float>(batchSize)}};
    };
}

CustomOptimizerHyperParameterUpdateBuilder makeHyperParameterUpdateBuilder(std::shared_ptr<State> state) {
    return [state](uint64_t epoch, uint64_t batch, uint64_t) -> Optimizer::ScalarMap {
        // Recomputed only when the epoch changes, so a restored rate stays in force for the rest
        // of its epoch.
        if (epoch != state->epoch)
            state->currentLearningRate = Sgd::learningRateForEpoch(state->initialLearningRate, state->decay, epoch);
        state->epoch = epoch;
        state->currentBatch = batch;
        return {{"currentLearningRate", state->currentLearningRate}};
    };
}

CustomOptimizerHyperParameterSnapshotBuilder makeHyperParameterSnapshotBuilder(std::shared_ptr<State> state) {
    return [state]() -> Optimizer::ScalarMap {
        return {{"currentLearningRate", state->currentLearningRate},
                {"initialLearningRate", state->initialLearningRate},
                {"decay", state->decay},
                {"momentum", state->momentum},
                {"useNesterovMomentum", state->useNesterovMomentum ? 1.0f : 0.0f},
                {"epoch", static_cast<float>(state->epoch)}};
    };
}

CustomOptimizerHyperParameterRestoreBuilder makeHyperParameterRestoreBuilder(std::shared_ptr<State> state) {
    // A stored rate wins over the formula. Without one, the rate is derived from the epoch, so the
    // epoch must be restored first: initial rate 0.1, decay 0.5 and epoch 2 give 0.1 * 0.25 =
    // 0.025. Keys that are absent leave their fields unchanged.
    return [state](const Optimizer::ScalarMap &values) {
        const auto learningRate = values.find("currentLearningRate");
        if (learningRate != values.end()) state->currentLearningRate = learningRate->second;
        if (const auto epoch = values.find("epoch"); epoch != values.end())
            state->epoch = static_cast<uint64_t>(epoch->second);
        if (const auto batch = values.find("currentBatch"); batch != values.end())
            state->currentBatch = static_cast<uint64_t>(batch->second);
        if (learningRate == values.end())
            state->currentLearningRate = Sgd::learningRateForEpoch(state->initialLearningRate, state->decay, state->epoch);
    };
}

std::shared_ptr<State> makeState(float initialLearningRate, float decay, float momentum, bool nesterov, uint64_t epoch) {
    // The values are positional and must follow the field order of SgdRuntimeState; the 0 is
    // currentBatch. The rate is computed here because the update closure would not do so for a
    // first batch in this same epoch.
    return std::make_shared<State>(State{initialLearningRate, decay, momentum, nesterov, epoch, 0,
                                         Sgd::learningRateForEpoch(initialLearningRate, decay, epoch)});
}

}  // namespace

std::vector<CustomOptimizerStateSpec> SgdTraits::stateSpecs(const State &state) {
    if (!(state.momentum > 0.0f)) return {};
    return {CustomOptimizerStateSpec{"velocity", DataType::FP32, std::nullopt, true}};
}

BuiltInOptimizerFunctions SgdTraits::functions(std::shared_ptr<State> state) {
    return {makeUpdateExpressionBuilder(state), makeRuntimeScalarBuilder(state), makeHyperParameterUpdateBuilder(state),
            makeHyperParameterSnapshotBuilder(state), makeHyperParameterRestoreBuilder(state)};
}

std::shared_ptr<State> SgdTraits::cloneState(const State &state) {
    return makeState(state.initialLearningRate, state.decay, state.momentum, state.useNesterovMomentum, state.epoch);
}

Sgd::Sgd(uint64_t id, float initialLearningRate, float decay, float momentum, bool useNesterovMomentum,
         uint64_t currentEpoch)
    : Sgd(id, makeState(initialLearningRate, decay, momentum, useNesterovMomentum, currentEpoch)) {}

Sgd::Sgd(uint64_t id, std::shared_ptr<RuntimeState> state) : BuiltInOptimizer(id, std::move(state)) {}

float Sgd::learningRateForEpoch(float initialLearningRate, float decay, uint64_t epoch) {
    // At epoch 0 the power is 1 even for a decay of 1, so training starts at the full initial
    // rate; with that decay later epochs get 0.
    return static_cast<float>(static_cast<double>(initialLearningRate) *
                              std::pow(1.0 - static_cast<double>(decay), static_cast<double>(epoch)));
}

void Sgd::setInitialLearningRate(float initialLearningRate) {
    VEXA_CHECK(initialLearningRate >= 0.0f);
    // The current rate is not touched; the new value enters it the next time the formula is
    // evaluated, for instance at an epoch change.
    runtimeState->initialLearningRate = initialLearningRate;
}

void Sgd::setDecay(float decay) {
    VEXA_CHECK(decay >= 0.0f);
    // Above 1 the base 1 - decay would be negative and the rate would change sign from epoch to
    // epoch.
    VEXA_CHECK(decay <= 1.0f);
    runtimeState->decay = decay;
}

void Sgd::setMomentum(float momentum) {
    VEXA_CHECK(momentum >= 0.0f);
    runtimeState->momentum = momentum;
}

}  // namespace VexaImplementation
