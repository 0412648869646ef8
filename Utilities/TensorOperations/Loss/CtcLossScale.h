// Corrections and scaling that follow the CTC loss computation: closed-form results for empty
// targets, cost and gradient scaling, and clearing of gradients past each input length.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation {

/// For every example b < batchSize whose label length is 0, rewrites costs[b] and its whole gradient
/// row with the all-blank result: cost -sum log softmax(x_t)[0] over t < inputLength, gradient
/// softmax(x_t) - onehot(0) there and 0 past it. fp32 batch-major [batchSize, maxTimeSteps, numClasses].
void launchCorrectCtcEmptyTargetRows(const float *activations, const int32_t *labelLengths,
                                     const int32_t *inputLengths, float *costs, float *gradients, uint32_t batchSize,
                                     uint32_t maxTimeSteps, uint32_t numClasses, Stream stream);

/// Multiplies the first numCosts costs by costScale (nothing for 1.0), and when scaleGradients the
/// gradient by gradientScale, zeroing every value at a time step at or past the example's input length.
void launchScaleCtcLossOutputs(float *costs, float *gradients, const int32_t *inputLengths, uint32_t batchSize,
                               uint32_t maxTimeSteps, uint32_t numClasses, uint64_t numCosts, bool scaleGradients,
                               float costScale, float gradientScale, Stream stream);

}  // namespace VexaImplementation
