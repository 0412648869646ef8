// Softmax cross-entropy over rows of logits with one class index per row, and its gradient, on the GPU.
#pragma once

#include "DeepLearning/Implementation/Tensor/DataType.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>

/// One block per row of `rowCapacity` rows of `numClasses` logits: loss (log-sum-exp - label logit)
/// x lossWeight per row, gradient (softmax - one-hot) x lossScalingFactor x lossWeight. A row is
/// switched off (loss 0, zero gradient) by a label >= numClasses, the ignore index, or a failing mask;
/// rows at or past the device-resident active count (when `activeCount_d` is given; a UINT32 or UINT64
/// scalar) keep their contents. Element types: LABEL_TYPE uint8_t/uint16_t/uint32_t, LOGIT_TYPE and
/// LOSS_TYPE __half/float, MASK_TYPE bool/uint8_t/__half/float. Checks its arguments (failed checks),
/// then enqueues on `stream` with the stream's GPU active.
template <typename LABEL_TYPE, typename LOGIT_TYPE, typename LOSS_TYPE, typename MASK_TYPE>
void launchSparseCategoricalCrossEntropyWithLogitsImpl(void *labels_d, void *logits_d, void *mask_d, void *loss_d,
                                                       void *gradient_d, void *activeCount_d,
                                                       VexaImplementation::DataType activeCountDataType,
                                                       uint32_t numClasses, uint32_t rowCapacity,
                                                       bool computeGradient, uint32_t lossScalingFactor,
                                                       float lossWeight, bool hasIgnoreIndex, uint32_t ignoreIndex,
                                                       bool hasMask, VexaImplementation::Stream stream);

/// Every row below rowCapacity is active.
template <typename LABEL_TYPE, typename LOGIT_TYPE, typename LOSS_TYPE, typename MASK_TYPE>
void launchSparseCategoricalCrossEntropyWithLogits(void *labels_d, void *logits_d, void *mask_d, void *loss_d,
                                                   void *gradient_d, uint32_t numClasses, uint32_t rowCapacity,
                                                   bool computeGradient, uint32_t lossScalingFactor,
                                                   float lossWeight, bool hasIgnoreIndex, uint32_t ignoreIndex,
                                                   bool hasMask, VexaImplementation::Stream stream);

/// The active rows are bounded by the count at `activeCount_d`, which is required.
template <typename LABEL_TYPE, typename LOGIT_TYPE, typename LOSS_TYPE, typename MASK_TYPE>
void launchRaggedSparseCategoricalCrossEntropyWithLogits(void *labels_d, void *logits_d, void *mask_d, void *loss_d,
                                                         void *gradient_d, void *activeCount_d,
                                                         VexaImplementation::DataType activeCountDataType,
                                                         uint32_t numClasses, uint32_t rowCapacity,
                                                         bool computeGradient, uint32_t lossScalingFactor,
                                                         float lossWeight, bool hasIgnoreIndex, uint32_t ignoreIndex,
                                                         bool hasMask, VexaImplementation::Stream stream);
