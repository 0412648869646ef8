// The element-wise natural exponential of a dense fp16 or fp32 array.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cuda_fp16.h>

#include <cstdint>

namespace VexaImplementation {

/// Enqueues destination[i] = exp(source[i]) (fp32 expf, rounded to the destination's type) for
/// i < numElements on `stream`. The caller has the stream's GPU active. Instantiated for (S, D) =
/// (__half, float), (float, float), (float, __half). Throws std::invalid_argument for a count beyond
/// CUDA's grid limit and the CUDA failure text when the launch fails; no elements enqueues nothing.
template <typename S, typename D>
void launchExponentiation(const S *source, D *destination, uint64_t numElements, Stream stream);

}  // namespace VexaImplementation
