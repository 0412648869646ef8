// The names of the activation an RMS-norm node fuses, in node JSON and the canonical form.
#pragma once

#include "Utilities/Expression/Core/RmsNormFusedActivation.h"

#include <string>
#include <string_view>

namespace VexaImplementation {

/// "none" for 0, "swish" for 1, "unknown" for any other value.
const char *rmsNormFusedActivationName(CudnnRmsNormFusedActivation activation);

/// "none" is 0; "swish" and its other spelling "silu" are 1. Any other text throws
/// std::invalid_argument "Invalid cuDNN RMSNorm fused activation: <text>. Supported values are 'none'
/// and 'swish'." (so a written "unknown" does not read back).
CudnnRmsNormFusedActivation rmsNormFusedActivationFromName(std::string_view name);

}  // namespace VexaImplementation
