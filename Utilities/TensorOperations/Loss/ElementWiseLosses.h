// Element-wise regression losses on the GPU, unreduced: absolute, squared and percentage error with
// their gradients with respect to the predictions. Element types: LABEL_TYPE __half, float, uint32_t,
// uint16_t, uint8_t, int32_t, int16_t, int8_t or bool; PREDICTION_TYPE and LOSS_TYPE __half or float;
// the gradient has the prediction type. predictionsPerExample x batchSize elements; each call
// enqueues one kernel on `stream` with the stream's GPU active and returns.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstdint>

/// loss |p - y| and gradient sign(p - y) (+0 for equality and NaN), computed in the loss type.
template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchMeanAbsoluteError(void *labels_d, void *predictions_d, void *loss_d, void *gradient_d,
                             uint32_t predictionsPerExample, uint32_t batchSize, bool computeGradient,
                             VexaImplementation::Stream stream);

/// loss (p - y)^2 and gradient 2 (p - y), computed in the loss type.
template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchMeanSquaredError(void *labels_d, void *predictions_d, void *loss_d, void *gradient_d,
                            uint32_t predictionsPerExample, uint32_t batchSize, bool computeGradient,
                            VexaImplementation::Stream stream);

/// loss 100 |(p - d) / d| with d the label moved at least epsilon away from zero, gradient
/// 100 sign(p - d) / |d|, both clipped to maxMagnitude (when positive); 0 where label equals
/// prediction. fp32 arithmetic, except fp16 arithmetic for fp16 predictions and loss with fp16 or
/// fp32 labels.
template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchMeanAbsolutePercentageError(void *labels_d, void *predictions_d, void *loss_d, void *gradient_d,
                                       uint32_t predictionsPerExample, uint32_t batchSize, bool computeGradient,
                                       VexaImplementation::Stream stream, float epsilon, float maxMagnitude);
