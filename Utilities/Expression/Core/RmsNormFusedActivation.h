// The activation that an RMS-norm node may fuse after the normalisation.
#pragma once

#include <cstdint>

namespace VexaImplementation {

/// Stored in the expression node's rms_norm_fused_activation; the cuDNN RMS-norm plans read it.
enum class CudnnRmsNormFusedActivation : int32_t { None = 0, Swish = 1 };

}  // namespace VexaImplementation
