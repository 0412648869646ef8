// Scaled sums of dense arrays: destination = source + scale * scaledSource, element by element.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cuda_fp16.h>

#include <cstdint>

namespace VexaImplementation {

/// Enqueues destination[i] = source[i] + scale * scaledSource[i] for i < numElements on `stream`,
/// with one fp32 fused multiply-add rounded once to D. Instantiated for (D, S, T) = (__half, float,
/// __half), (__half, float, float), (float, __half, __half), (float, __half, float), (float, float,
/// __half), (float, float, float), all with F = float; the fp16-destination, fp16-source cases are
/// the pair launchers below. Switches to the stream's GPU and back. Throws the CUDA failure text
/// when the launch fails; no elements enqueues nothing.
template <typename D, typename S, typename T, typename F>
void launchSumScale(D *destination, const S *source, const T *scaledSource, F scale, uint64_t numElements,
                    Stream stream);

/// The fp16 pair forms: two adjacent elements per access, so every array must start at an address
/// aligned to two of its elements (std::invalid_argument otherwise). An odd count leaves its last
/// element to a single access; nothing past the arrays is touched. Otherwise as launchSumScale.
/// fp32 scaled source and scale, fp32 arithmetic:
void launchSumScaleHalfSourceDest(__half *destination, const __half *source, const float *scaledSource, float scale,
                                  uint64_t numElements, Stream stream);
/// fp16 scaled source, fp32 scale, fp32 arithmetic:
void launchSumScaleHalfSourceDestScaleSource(__half *destination, const __half *source, const __half *scaledSource,
                                             float scale, uint64_t numElements, Stream stream);
/// fp16 scaled source and scale, fp16 two-way fused multiply-add:
void launchSumScaleHalfAll(__half *destination, const __half *source, const __half *scaledSource, __half scale,
                           uint64_t numElements, Stream stream);

namespace SumScaleGeometry {

/// Elements (or pairs) per thread and blocks of the scaled-sum launchers for n elements.
struct Launch {
    uint32_t itemsPerThread;
    uint32_t blocks;
};
/// The general kernel: one element per thread up to 522,240 elements, else about 2,048 blocks.
Launch forElements(uint64_t numElements);
/// The pair kernels: one pair per thread up to 1,046,528 elements, else about 2,048 blocks.
Launch forPairs(uint64_t numElements);

}  // namespace SumScaleGeometry

}  // namespace VexaImplementation
