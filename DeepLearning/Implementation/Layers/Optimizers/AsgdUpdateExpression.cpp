/*
 * Builds the symbolic ASGD step: new weights from a shrink and a gradient step, then a running
 * average that moves towards them. Nothing is computed here; the schedule arrives later as runtime
 * scalars, whose names must match those the scalar builder emits.
 */
#include "DeepLearning/Implementation/Layers/Optimizers/AsgdUpdateExpression.h"

#include <stdexcept>

namespace VexaImplementation {

CustomOptimizerUpdateExpression buildAsgdUpdateExpression(const CustomOptimizerUpdateContext &context) {
    if (context.mode() != CustomOptimizerUpdateContext::Mode::Dense)
        throw std::runtime_error(
            "ASGD optimizer supports dense updates only; averaged weights are full-tensor optimizer state.");
    const DataType weightsType = context.weightsTensor().getDescriptor().getDataType();
    constexpr DataType fp32 = DataType::FP32;

    const Expression eta = context.runtimeScalar("eta", fp32, fp32);
    const Expression lambdEta = context.runtimeScalar("lambdEta", fp32, fp32);
    // At 0 the average stays as it is, and at 1 it is replaced by the new weights.
    const Expression averagingScale = context.runtimeScalar("averagingScale", fp32, fp32);
    const Expression weightDecay = context.runtimeScalar("weightDecay", fp32, fp32);
    const Expression invBatchLossScale = context.runtimeScalar("invBatchLossScale", fp32, fp32);

    const Expression w = context.weights(fp32, fp32);
    const Expression g = context.gradient() * invBatchLossScale;
    const Expression average = context.state("averaged_weights", fp32, fp32);

    // With w = 2, g = 0.5, eta = 0.1, lambdEta = 0.01 and weightDecay = 0 this is 0.99 * 2 - 0.05
    // = 1.93.
    const Expression newWeights = (Expression::constantScalar(1.0) - lambdEta) * w - eta * (g + weightDecay * w);
    // The average follows the fp32 new weights, before they are rounded to the parameter's type.
    const Expression newAverage = average + averagingScale * (newWeights - average);
    return {{"weights", newWeights.withOutputDType(weightsType)}, {"averaged_weights", newAverage}};
}

}  // namespace VexaImplementation
