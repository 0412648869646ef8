// Categorical accuracy of one dense batch on the GPU: the fraction of items whose highest-scoring
// class equals the true class, as one fp32 value.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstdint>

/// Per-class labels: the true class of an item is its label row's highest value. Predictions and
/// labels are [batchSize, numClasses] device arrays; the workspace holds at least batchSize bytes
/// (one 0/1 result per item). Two kernels on `stream`; the caller has the stream's GPU current.
/// Prediction types __half/float; label types uint8_t, uint16_t, uint32_t, int8_t, int16_t, int32_t,
/// __half, float.
template <typename PREDICTION_TYPE, typename LABEL_TYPE>
void launchComputeCategoricalAccuracy_perClassLabels(float *accuracy_d, PREDICTION_TYPE *predictions_d,
                                                     LABEL_TYPE *labels_d, uint8_t *workspace_d, uint32_t numClasses,
                                                     uint32_t batchSize, VexaImplementation::Stream stream);

/// Class-index labels: one integer class number per item; a label outside [0, numClasses) is wrong.
template <typename PREDICTION_TYPE, typename LABEL_TYPE>
void launchComputeCategoricalAccuracy_classIndexLabels(float *accuracy_d, PREDICTION_TYPE *predictions_d,
                                                       LABEL_TYPE *labels_d, uint8_t *workspace_d,
                                                       uint32_t numClasses, uint32_t batchSize,
                                                       VexaImplementation::Stream stream);
