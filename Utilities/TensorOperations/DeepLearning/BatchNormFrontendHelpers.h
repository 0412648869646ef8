// Small fp32 helpers of the normalisation layers: gradient accumulation and inverse deviations.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation {

/// output[i] = rsqrt(variance[i] + epsilon) (the fast reciprocal square root). Enqueued on `stream`;
/// the caller has its GPU current; nothing for no elements.
void launchComputeBatchNormInvVarianceFp32(const float *variance, float *inverseStandardDeviation, float epsilon,
                                           uint64_t numElements, Stream stream);

/// accumulator[i] += gradient[i] in fp32. Same frame.
void launchAccumulateBatchNormGradientFp32(float *accumulator, const float *gradient, uint64_t numElements,
                                           Stream stream);

}  // namespace VexaImplementation
