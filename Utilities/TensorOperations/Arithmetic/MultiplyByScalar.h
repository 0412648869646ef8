// Scaling each item of a batch by its own scalar.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cuda_fp16.h>

#include <cstdint>

namespace VexaImplementation {

/// Enqueues destination[k * n + j] = scalars[k] * source[k * n + j] for every item k < batchSize
/// and j < n = elementsPerBatchItem on `stream`, computed in the destination's type with both
/// operands first converted to it. The caller has the stream's GPU active. Instantiated for
/// S, C, D in {__half, float} (all eight combinations). Throws std::invalid_argument for a batch
/// above CUDA's grid limit in y (65535) and the CUDA failure text when the launch fails; an empty
/// batch or item enqueues nothing.
template <typename S, typename C, typename D>
void launchMultiplyByScalar(const S *source, const C *scalars, D *destination, uint32_t elementsPerBatchItem,
                            uint32_t batchSize, Stream stream);

}  // namespace VexaImplementation
