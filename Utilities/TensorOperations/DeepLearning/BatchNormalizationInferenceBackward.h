// The input gradient of batch normalisation with fixed (running) statistics.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation {

class Tensor;

/// errorOutput = errorInput * scale[c] * rsqrt(runningVariance[c] + epsilon) with channels on
/// dimension 1 of an [N, C], [N, C, H, W] or [N, C, D, H, W] fp32, fp16 or bf16 tensor; scale and
/// variance are fp32 [numChannels]. Checks every argument, then enqueues on `stream`.
void launchBatchNormalizationInferenceBackward(const Tensor &errorInput, Tensor &errorOutput, const Tensor &scale,
                                               const Tensor &runningVariance, double epsilon, uint32_t numChannels,
                                               Stream stream);

}  // namespace VexaImplementation
