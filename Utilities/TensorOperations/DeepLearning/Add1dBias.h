// Adding a bias vector in place to every item of a batch on the GPU.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstdint>

/// data[b * numElementsPerBatch + e] += bias[e] for every item b < batchSize, in T's own arithmetic
/// (integers wrap). T: __half, __nv_bfloat16, float, double, and the signed and unsigned 8- to 64-bit
/// integers. Enqueued on `stream` with its GPU made current.
template <typename T>
void launchAdd1dBias(T *data, T *bias, uint32_t batchSize, uint64_t numElementsPerBatch,
                     VexaImplementation::Stream stream);
