/*
 * Divides each gradient step by the root of a running average of squared gradients, kept in the
 * square_average state. The average is updated first and the weights use the new value, so the
 * current gradient already counts in its own divisor.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/RMSprop.h"

#include "DeepLearning/Implementation/Layers/Optimizers/OptimizerUpdateTerms.h"

namespace VexaImplementation {

std::vector<CustomOptimizerStateSpec> RMSpropTraits::stateSpecs(const State &) {
    return {CustomOptimizerStateSpec{"square_average", DataType::FP32, std::nullopt, false}};
}

BuiltInOptimizerFunctions RMSpropTraits::functions(std::shared_ptr<State> state) {
    // rho and epsilon are read from the record when the expression is built and become constants
    // in it, while alpha stays a scalar looked up by name.
    return decayedSquareFunctions(state, [state](const CustomOptimizerUpdateContext &context) -> CustomOptimizerUpdateExpression {
        const OptimizerUpdateTerms terms(context);
        const Expression g = terms.meanGradient();
        // With rho = 0.9, an old average of 0 and g = 2, the average becomes 0.1 * 4 = 0.4.
        const Expression average = Expression(static_cast<double>(state->rho)) * terms.state("square_average") +
                                   (Expression(static_cast<double>(1.0f - state->rho)) * g) * g;
        const Expression w = terms.weights() - (terms.scalar("alpha") * g) /
                                                   (average.sqrt() + Expression(static_cast<double>(state->epsilon)));
        return {{"weights", terms.asWeights(w)}, {"square_average", average}};
    });
}

RMSprop::RMSprop(uint64_t id, float alpha, float rho, float epsilon)
    : RMSprop(id, std::make_shared<DecayedSquareRuntimeState>(DecayedSquareRuntimeState{alpha, rho, epsilon})) {}

RMSprop::RMSprop(uint64_t id, std::shared_ptr<RuntimeState> state) : DecayedSquareOptimizer(id, std::move(state)) {}

}  // namespace VexaImplementation
