// What every example network does at the end: its dimension checks, and the categorical cross
// entropy with the outputs "predictions" and "loss" and, when asked, the accuracy.
#pragma once

#include "DeepLearning/Api/Network/Network.h"

#include <cstdint>
#include <vector>

namespace Vexa {

/// A tensor whose dimensions are not `expectedDimensions` fails the check
/// "latestOutputTensor.getDimensions() == expectedDimensions" at the given place.
void checkExampleDimensions(const Tensor &latestOutputTensor, const std::vector<uint64_t> &expectedDimensions,
                            const char *file, int line, const char *function);

/// Adds the loss of `predictions` against `labels` (dense one-hot, batch loss), the outputs
/// "predictions" and "loss" (FP32), and with `withAccuracy` the one-hot accuracy and its output.
void addClassificationHead(Network &network, const Tensor &predictions, const Tensor &labels, bool withAccuracy);

}  // namespace Vexa
