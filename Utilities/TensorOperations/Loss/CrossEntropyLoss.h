// The element-wise cross-entropy losses on the GPU: binary, and categorical over one-hot or
// class-index labels, with their gradients, behind one dispatch.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstdint>

/// Which cross-entropy the dispatch runs.
enum class CrossEntropyLossType : int32_t { BINARY = 104, CATEGORICAL = 105 };

/// Runs exactly one of the three launchers below, by type (and for CATEGORICAL by label kind).
/// Element types: LABEL_TYPE bool, uint8_t, uint16_t, uint32_t, __half or float; PREDICTION_TYPE and
/// LOSS_TYPE __half or float. The gradient has the prediction type. Enqueued on `stream`.
template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchElementWiseCrossEntropyLoss(void *labels_d, void *predictions_d, void *loss_d, void *gradient_d,
                                       uint32_t numClasses, uint32_t batchSize, bool computeGradient,
                                       uint32_t lossScalingFactor, float lossWeight,
                                       CrossEntropyLossType crossEntropyLossType, bool indexLabels,
                                       VexaImplementation::Stream stream);

/// Binary cross-entropy of probabilities per element: loss -ln(p) for positive labels (p floored) and
/// -ln(1 - p) for negative ones (p capped below 1), gradient p - y (the logit gradient), times
/// lossScalingFactor x lossWeight; the loss is multiplied by lossWeight.
template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchElementWiseBinaryCrossEntropyLoss(void *labels_d, void *predictions_d, void *loss_d, void *gradient_d,
                                             uint32_t batchSize, bool computeGradient, uint32_t lossScalingFactor,
                                             float lossWeight, VexaImplementation::Stream stream);

/// Categorical cross-entropy per element of [batchSize, numClasses] probabilities against one-hot (or
/// soft) labels of the same layout: loss -y ln(max(p, floor)), gradient p - y.
template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchElementWiseCategoricalCrossEntropyLoss_oneHotLabels(void *labels_d, void *predictions_d, void *loss_d,
                                                              void *gradient_d, uint32_t numClasses,
                                                              uint32_t batchSize, bool computeGradient,
                                                              uint32_t lossScalingFactor, float lossWeight,
                                                              VexaImplementation::Stream stream);

/// The same with one class index per row (uint8_t, uint16_t or uint32_t labels; other label types
/// are refused as unreachable). An index at or above numClasses gives the row zero loss.
template <typename LABEL_TYPE, typename PREDICTION_TYPE, typename LOSS_TYPE>
void launchElementWiseCategoricalCrossEntropyLoss_classIndexLabels(void *labels_d, void *predictions_d, void *loss_d,
                                                                  void *gradient_d, uint32_t numClasses,
                                                                  uint32_t batchSize, bool computeGradient,
                                                                  uint32_t lossScalingFactor, float lossWeight,
                                                                  VexaImplementation::Stream stream);
