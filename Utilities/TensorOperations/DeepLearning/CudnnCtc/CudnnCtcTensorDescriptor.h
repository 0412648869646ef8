// The batch-major layout of the CTC loss's probabilities and gradients described to cuDNN, which
// reads them in the logical order [time step, batch entry, class].
#pragma once

#include "Utilities/TensorOperations/DeepLearning/CudnnCtc/CudnnCtcLossConfig.h"

#include <cudnn.h>

#include <cstdint>

namespace VexaImplementation {

/// Describes a batch-major fp32 buffer (each entry's T x A block contiguous) for `batchSize` active
/// entries: dimensions {T, batchSize, A}, strides {A, T * A, 1}. A null descriptor, an active batch
/// outside 1..config.batchSize, a size beyond int32 or a refused cuDNN call is a failed check; the
/// descriptor is untouched until the cuDNN call.
void setBatchMajorPhysicalCtcTensorDescriptor(cudnnTensorDescriptor_t descriptor, const CudnnCtcLossConfig &config,
                                              uint32_t batchSize);

}  // namespace VexaImplementation
