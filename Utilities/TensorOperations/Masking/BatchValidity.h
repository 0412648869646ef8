// Keeping the invalid tail of a partly filled batch away from losses, gradients and metrics.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation {

class Tensor;

/// The expression input name under which a layer's batch-validity mask is bound.
inline constexpr const char *kBatchValidityMaskInputName = "__vexa_batch_validity_mask";

/// Zeroes every byte of examples validExampleCount .. batchCapacity - 1 of a dense GPU tensor whose
/// leading dimension is the batch capacity, with one asynchronous memset on `stream` (the tensor's
/// GPU). A full batch enqueues nothing. Refuses other layouts and counts as failed checks.
void zeroInvalidBatchTail(Tensor &tensor, uint32_t validExampleCount, Stream stream);

/// Rewrites a dense FP32 GPU mask whose leading dimension is the batch capacity: 1.0 in every element
/// of examples below validExampleCount, 0.0 elsewhere. Enqueued on `stream` (the tensor's GPU).
void writeBatchValidityMask(Tensor &tensor, uint32_t validExampleCount, Stream stream);

}  // namespace VexaImplementation
