/*
 * Steps along a mix of the updated first moment and the current gradient, with the bias
 * corrections folded into two scalars computed on the host. For each update the scalar builder
 * advances t and derives mScale and gradientScale, which the expression then combines with the new
 * moments. The builder must run once per update, since each call moves t.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/NAdam.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

#include <cmath>

namespace VexaImplementation {

namespace {

using State = AdamVariantRuntimeState;

CustomOptimizerUpdateExpression buildUpdate(const CustomOptimizerUpdateContext &context) {
    const OptimizerUpdateTerms terms(context);
    const Expression g = terms.meanGradient();
    const AdamMoments moments = updateAdamMoments(terms, g, "v");
    const Expression step = terms.scalar("mScale") * moments.m + terms.scalar("gradientScale") * g;
    const Expression w = terms.weights() - step / (moments.v.sqrt() + terms.scalar("epsilon"));
    return {{"weights", terms.asWeights(w)}, {"m", moments.m}, {"v", moments.v}};
}

CustomOptimizerRuntimeScalarBuilder makeRuntimeScalarBuilder(std::shared_ptr<State> state) {
    return [state](uint32_t batchSize, const std::string &prefix) -> Optimizer::ScalarMap {
        VEXA_CHECK(batchSize > 0);
        // Advancing first makes t equal 1 on the first step; at t = 0 the gradientScale formula
        // would be 0 / 0.
        const float t = advanceStepCounter(state->t);
        const double s = std::sqrt(1.0 - powerOfStep(state->beta2, t));
        const double beta1 = state->beta1;
        // The first moment is corrected with exponent t + 1, the gradient with t. At t = 1 with
        // beta1 0.9, mScale is 0.9 / 0.19, about 4.74, times alpha * s, and gradientScale is 0.1 /
        // 0.1 = 1 times alpha * s.
        const double mScale = beta1 * state->alpha * s / (1.0 - std::pow(beta1, static_cast<double>(t) + 1.0));
        const double gradientScale = (1.0 - beta1) * state->alpha * s / (1.0 - powerOfStep(state->beta1, t));
        Optimizer::ScalarMap scalars = {{prefix + "mScale", static_cast<float>(mScale)},
                                        {prefix + "gradientScale", static_cast<float>(gradientScale)},
                                        {prefix + "invBatchLossScale", inverseBatchLossScale(batchSize)}};
        addMomentScalars(*state, prefix, scalars);
        return scalars;
    };
}

}  // namespace

std::vector<CustomOptimizerStateSpec> NAdamTraits::stateSpecs(const State &) { return lambStateSpecs(); }

BuiltInOptimizerFunctions NAdamTraits::functions(std::shared_ptr<State> state) {
    return makeAdamVariantFunctions(buildUpdate, makeRuntimeScalarBuilder(state), state);
}

NAdam::NAdam(uint64_t id, float alpha, float beta1, float beta2, float epsilon)
    : AdamVariantOptimizer(id, alpha, beta1, beta2, epsilon) {}

NAdam::NAdam(uint64_t id, std::shared_ptr<RuntimeState> state) : AdamVariantOptimizer(id, std::move(state)) {}

}  // namespace VexaImplementation
