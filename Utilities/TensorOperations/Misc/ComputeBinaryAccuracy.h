// Binary accuracy of one dense batch on the GPU: per-item fp16 results (1.0 correct, 0.0 not),
// summed and scaled by 1 / batchSize by a stamped reduction into one fp32 value.
#pragma once

#include "DeepLearning/Implementation/Tensor/Tensor.h"
#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <memory>

namespace VexaImplementation {
class StampedCubReduction;
}

/// The reduction of an fp16 [batchSize] workspace into a one-element fp32 accuracy tensor, made once.
std::shared_ptr<VexaImplementation::StampedCubReduction> createBinaryAccuracyReduction(
    VexaImplementation::Tensor workspace_d, VexaImplementation::Tensor accuracy_d, uint32_t batchSize,
    VexaImplementation::Stream stream);

/// A prediction >= 0.5 is positive, a non-zero label is positive; an item is correct when both agree.
/// Enqueues the per-item kernel and the reduction on `stream` (its GPU current). Prediction types
/// __half/float; label types uint8_t, uint16_t, uint32_t, int8_t, int16_t, int32_t, __half, float.
template <typename PREDICTION_TYPE, typename LABEL_TYPE>
void launchComputeBinaryAccuracy(VexaImplementation::Tensor accuracy_d, PREDICTION_TYPE *predictions_d,
                                 LABEL_TYPE *labels_d, VexaImplementation::Tensor workspace_d, uint32_t batchSize,
                                 std::shared_ptr<VexaImplementation::StampedCubReduction> reduction,
                                 VexaImplementation::Stream stream);
