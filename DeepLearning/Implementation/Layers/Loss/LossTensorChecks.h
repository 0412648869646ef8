// Checks that several losses apply to their connected tensors, in one place so that their order and
// condition texts stay the same across the losses.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"

#include <optional>

namespace VexaImplementation {

/// Predictions, raw loss and labels present, initialised, on a GPU and on one placement.
void checkPredictionsRawLossAndLabelsOnOneGpu(const std::optional<Tensor> &featureInput,
                                              const std::optional<Tensor> &featureOutput,
                                              const std::optional<Tensor> &labelsInput);

/// What infer of a loss with one raw loss value per prediction element is handed: both tensors, the
/// labels, equal dimensions and, when training, the gradient.
void checkElementLossInferArguments(const std::optional<Tensor> &predictions, const std::optional<Tensor> &elementLoss,
                                    const std::optional<Tensor> &labelsInput, const std::optional<Tensor> &errorOutput,
                                    bool training);

/// A loss weight as losses store it: a finite weight (else std::invalid_argument "Loss weight must be
/// finite."), with exactly 1 stored as no weight.
std::optional<float> storedLossWeight(std::optional<float> lossWeight);

/// A kernel loss's backProp only checks the gradient its forward launch wrote.
void checkPredictionGradient(const std::optional<Tensor> &lossGradient);

}  // namespace VexaImplementation
