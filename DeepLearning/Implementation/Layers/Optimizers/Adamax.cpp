/*
 * Supplies the Adamax update as an expression and the host scalars that it reads on each step. The
 * expression is built symbolically from the states "m" and "u", while the scalar builder advances
 * the shared step counter and folds the bias correction of "m" into alphaT. Scalar names must
 * match between the two.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/Adamax.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

namespace VexaImplementation {

namespace {

using State = AdamVariantRuntimeState;

CustomOptimizerUpdateExpression buildUpdate(const CustomOptimizerUpdateContext &context) {
    const OptimizerUpdateTerms terms(context);
    const Expression g = terms.meanGradient();
    const Expression m = terms.scalar("beta1") * terms.state("m") + terms.scalar("oneMinusBeta1") * g;
    // The larger of the decayed old norm and the current gradient magnitude: with beta2 = 0.9 and
    // u = 2, g = 1 gives 1.8 and g = -3 gives 3.
    const Expression u = (terms.scalar("beta2") * terms.state("u")).max(g.abs());
    // Epsilon keeps the divisor above zero while u is still 0, as it is for a weight that has had
    // no gradient yet.
    const Expression w = terms.weights() - (terms.scalar("alphaT") * m) / (u + terms.scalar("epsilon"));
    return {{"weights", terms.asWeights(w)}, {"m", m}, {"u", u}};
}

CustomOptimizerRuntimeScalarBuilder makeRuntimeScalarBuilder(std::shared_ptr<State> state) {
    return [state](uint32_t batchSize, const std::string &prefix) -> Optimizer::ScalarMap {
        VEXA_CHECK(batchSize > 0);
        // The counter moves before it is used, since at t = 0 the divisor below would be 1 - 1 =
        // 0. Building the scalars therefore counts as taking a step.
        const float t = advanceStepCounter(state->t);
        // With alpha = 0.002, beta1 = 0.9 and t = 1 this gives 0.002 / 0.1 = 0.02; as t grows it
        // falls back towards alpha.
        const double alphaT = state->alpha / (1.0 - powerOfStep(state->beta1, t));
        Optimizer::ScalarMap scalars = {{prefix + "alphaT", static_cast<float>(alphaT)},
                                        {prefix + "invBatchLossScale", inverseBatchLossScale(batchSize)}};
        addMomentScalars(*state, prefix, scalars);
        // The infinity norm decays by beta2 alone; a plan refuses a scalar it does not read.
        scalars.erase(prefix + "oneMinusBeta2");
        return scalars;
    };
}

}  // namespace

std::vector<CustomOptimizerStateSpec> AdamaxTraits::stateSpecs(const State &) {
    return {CustomOptimizerStateSpec{"m", DataType::FP32, std::nullopt, false},
            CustomOptimizerStateSpec{"u", DataType::FP32, std::nullopt, false}};
}

BuiltInOptimizerFunctions AdamaxTraits::functions(std::shared_ptr<State> state) {
    return makeAdamVariantFunctions(buildUpdate, makeRuntimeScalarBuilder(state), state);
}

Adamax::Adamax(uint64_t id, float alpha, float beta1, float beta2, float epsilon)
    : AdamVariantOptimizer(id, alpha, beta1, beta2, epsilon) {}

Adamax::Adamax(uint64_t id, std::shared_ptr<RuntimeState> state) : AdamVariantOptimizer(id, std::move(state)) {}

}  // namespace VexaImplementation
