// The activation that an RMS-norm node may fuse after the normalisation.
#pragma once

#include <cstdint>

namespace VexaImplementation {

/// Stored in the expression node's rms_norm_fused_activation; the cuDNN RMS-norm plans read it. One
/// type serves both: the expression code spells the members None and Swish, the cuDNN code none and
/// swish.
enum class CudnnRmsNormFusedActivation : int32_t { None = 0, Swish = 1, none = None, swish = Swish };

}  // namespace VexaImplementation
