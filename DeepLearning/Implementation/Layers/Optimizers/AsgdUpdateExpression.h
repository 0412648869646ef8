// The update expression of averaged stochastic gradient descent: a decayed gradient step on the
// weights, and a running average of the weights kept as optimizer state.
#pragma once

#include "DeepLearning/Implementation/Layers/Optimizers/CustomOptimizerUpdateContext.h"

namespace VexaImplementation {

/// ("weights", (1 - lambdEta)·w - eta·(g·invBatchLossScale + weightDecay·w)) in the weights' own
/// type, then ("averaged_weights", avg + averagingScale·(newWeights - avg)). Every input is read in
/// fp32 and every scalar is a runtime scalar, so the optimizer's schedule reaches the compiled update
/// without a rebuild. Only the dense update is defined (std::runtime_error otherwise): the average
/// is a full-tensor state.
CustomOptimizerUpdateExpression buildAsgdUpdateExpression(const CustomOptimizerUpdateContext &context);

}  // namespace VexaImplementation
