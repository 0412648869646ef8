/*
 * Expresses the Adadelta step over two FP32 running averages and passes it to the function set
 * shared by the decayed-square optimizers. The state names declared in the specs are looked up and
 * written back by name in the update, so the strings must agree. Rho and epsilon enter as
 * constants when the expression is built, while alpha is a named scalar.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/Adadelta.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

namespace VexaImplementation {

std::vector<CustomOptimizerStateSpec> AdadeltaTraits::stateSpecs(const State &) {
    return {CustomOptimizerStateSpec{"gradient_square_average", DataType::FP32, std::nullopt, false},
            CustomOptimizerStateSpec{"update_square_average", DataType::FP32, std::nullopt, false}};
}

BuiltInOptimizerFunctions AdadeltaTraits::functions(std::shared_ptr<State> state) {
    return decayedSquareFunctions(state, [state](const CustomOptimizerUpdateContext &context) -> CustomOptimizerUpdateExpression {
        const OptimizerUpdateTerms terms(context);
        const Expression rho(static_cast<double>(state->rho));
        const Expression oneMinusRho(static_cast<double>(1.0f - state->rho));
        const Expression epsilon(static_cast<double>(state->epsilon));
        const Expression g = terms.meanGradient();
        const Expression updateAverage = terms.state("update_square_average");
        const Expression gradientAverage = rho * terms.state("gradient_square_average") + (oneMinusRho * g) * g;
        // The numerator uses the update average from before this step. Epsilon there lets the step
        // leave zero: with both averages 0, rho 0.9, epsilon 1e-6 and g = 1, delta is 0.001 /
        // sqrt(0.1) or about 0.0032.
        const Expression delta = ((updateAverage + epsilon).sqrt() / (gradientAverage + epsilon).sqrt()) * g;
        const Expression newUpdateAverage = rho * updateAverage + (oneMinusRho * delta) * delta;
        const Expression w = terms.weights() - terms.scalar("alpha") * delta;
        return {{"weights", terms.asWeights(w)},
                {"gradient_square_average", gradientAverage},
                {"update_square_average", newUpdateAverage}};
    });
}

Adadelta::Adadelta(uint64_t id, float alpha, float rho, float epsilon)
    : Adadelta(id, std::make_shared<DecayedSquareRuntimeState>(DecayedSquareRuntimeState{alpha, rho, epsilon})) {}

Adadelta::Adadelta(uint64_t id, std::shared_ptr<RuntimeState> state) : DecayedSquareOptimizer(id, std::move(state)) {}

}  // namespace VexaImplementation
