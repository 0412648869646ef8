// The element-wise difference of two dense arrays of fp16, fp32 or (subtrahend only) uint8.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cuda_fp16.h>

#include <cstdint>

namespace VexaImplementation {

/// Enqueues destination[i] = minuend[i] - subtrahend[i] for i < numElements on `stream`, computed in
/// the destination's type with both operands first converted to it. The caller has the stream's
/// GPU active. Instantiated for (A, B, D) with A in {__half, float}, B in {__half, float, unsigned
/// char} and D in {__half, float}. Throws std::invalid_argument for a count beyond CUDA's grid
/// limit and the CUDA failure text when the launch fails; no elements enqueues nothing.
template <typename A, typename B, typename D>
void launchElementwiseSubtract(const A *minuend, const B *subtrahend, D *destination, uint64_t numElements,
                               Stream stream);

}  // namespace VexaImplementation
