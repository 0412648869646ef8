// The element-wise mean of several fp16 arrays.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cuda_fp16.h>

#include <cstdint>

namespace VexaImplementation {

/// Enqueues destination[i] = mean of sources[0..numSources)[i] for i < numElements on `stream`
/// (fp32 sum in source order, one correctly rounded division, rounded to fp16). `sources` is a
/// device array of device pointers; it and every array must stay allocated until the stream has
/// passed the kernel. The destination may be one of the sources. Switches to the stream's GPU and
/// back. Throws std::invalid_argument for fewer than one source or a negative count, and the CUDA
/// failure text when the launch fails; no elements enqueues nothing.
void launchAverage(__half *destination, const __half *const *sources, int32_t numSources, int32_t numElements,
                   Stream stream);

}  // namespace VexaImplementation
