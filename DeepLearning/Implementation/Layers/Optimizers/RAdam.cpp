/*
 * Builds the weight update as one fixed expression and supplies the scalars that steer it on each
 * call. The scalar builder works from the step counter in the shared state record, derives rhoT,
 * and fills in both step sizes and the switch between them. The expression looks these up by name,
 * so the names must agree on both sides.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/RAdam.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

#include <cmath>

namespace VexaImplementation {

namespace {

using State = AdamVariantRuntimeState;

// Both steps are in the expression; the runtime scalar useRectified (0 or 1) selects one, so the
// switch at rhoT = 5 needs no rebuild.
CustomOptimizerUpdateExpression buildUpdate(const CustomOptimizerUpdateContext &context) {
    const OptimizerUpdateTerms terms(context);
    const Expression g = terms.meanGradient();
    const AdamMoments moments = updateAdamMoments(terms, g, "v");
    const Expression rectified =
        (terms.scalar("rectifiedAlphaT") * moments.m) / (moments.v.sqrt() + terms.scalar("epsilon"));
    const Expression unrectified = terms.scalar("unrectifiedAlphaT") * moments.m;
    const Expression useRectified = terms.scalar("useRectified");
    // Multiplying by 0 does not hide a NaN or an infinity, so the term that is switched off has to
    // stay finite too. Epsilon in the divisor serves this where v is 0.
    const Expression w = terms.weights() - (useRectified * rectified + (Expression(1.0) - useRectified) * unrectified);
    return {{"weights", terms.asWeights(w)}, {"m", moments.m}, {"v", moments.v}};
}

CustomOptimizerRuntimeScalarBuilder makeRuntimeScalarBuilder(std::shared_ptr<State> state) {
    return [state](uint32_t batchSize, const std::string &prefix) -> Optimizer::ScalarMap {
        // Checked before the step counter is handed on, so a refused batch does not count as a
        // step.
        VEXA_CHECK(batchSize > 0);
        const float t = advanceStepCounter(state->t);
        const double b2 = powerOfStep(state->beta2, t);
        const double oneMinusBeta1PowT = 1.0 - powerOfStep(state->beta1, t);
        // Guards the divisions below: a beta1 of 1 gives 1 - 1 = 0 here at any step.
        VEXA_CHECK(oneMinusBeta1PowT > 0.0);
        const double oneMinusBeta2PowT = 1.0 - b2;
        VEXA_CHECK(oneMinusBeta2PowT > 0.0);
        // rhoInf is the ceiling that rhoT approaches as t grows. With beta2 = 0.9 it is 2 / 0.1 -
        // 1 = 19, and at t = 1 rhoT is 19 - 2 * 0.9 / 0.1 = 1.
        const double rhoInf = 2.0 / (1.0 - static_cast<double>(state->beta2)) - 1.0;
        const double rhoT = rhoInf - 2.0 * static_cast<double>(t) * b2 / oneMinusBeta2PowT;
        double rectifiedAlphaT = 0.0;
        float useRectified = 0.0f;
        // With beta2 = 0.999, rhoT is about 4.996 at t = 5 and 5.994 at t = 6, so the rectified
        // step starts at the sixth. A beta2 of 0.5 gives rhoInf = 3, and the branch is not
        // reached.
        if (rhoT >= 5.0) {
            const double numerator = (rhoT - 4.0) * (rhoT - 2.0) * rhoInf;
            VEXA_CHECK(numerator > 0.0);
            const double denominator = (rhoInf - 4.0) * (rhoInf - 2.0) * rhoT;
            VEXA_CHECK(denominator > 0.0);
            // Both bias corrections are folded into this step size, which is why the expression
            // can use the moments uncorrected.
            rectifiedAlphaT =
                std::sqrt(numerator / denominator) * state->alpha * std::sqrt(oneMinusBeta2PowT) / oneMinusBeta1PowT;
            useRectified = 1.0f;
        }
        Optimizer::ScalarMap scalars = {{prefix + "rectifiedAlphaT", static_cast<float>(rectifiedAlphaT)},
                                        {prefix + "unrectifiedAlphaT", static_cast<float>(state->alpha / oneMinusBeta1PowT)},
                                        {prefix + "useRectified", useRectified},
                                        {prefix + "invBatchLossScale", inverseBatchLossScale(batchSize)}};
        addMomentScalars(*state, prefix, scalars);
        return scalars;
    };
}

}  // namespace

std::vector<CustomOptimizerStateSpec> RAdamTraits::stateSpecs(const State &) { return lambStateSpecs(); }

BuiltInOptimizerFunctions RAdamTraits::functions(std::shared_ptr<State> state) {
    return makeAdamVariantFunctions(buildUpdate, makeRuntimeScalarBuilder(state), state);
}

RAdam::RAdam(uint64_t id, float alpha, float beta1, float beta2, float epsilon)
    : AdamVariantOptimizer(id, alpha, beta1, beta2, epsilon) {}

RAdam::RAdam(uint64_t id, std::shared_ptr<RuntimeState> state) : AdamVariantOptimizer(id, std::move(state)) {}

}  // namespace VexaImplementation
