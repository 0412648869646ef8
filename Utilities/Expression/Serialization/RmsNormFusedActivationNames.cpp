/*
 * Maps the fused-activation enumeration to its saved text and back through two separate
 * hand-written tables, so a new enumerator needs an entry in both to survive a round trip.
 */
#include "Utilities/Expression/Serialization/RmsNormFusedActivationNames.h"

#include <stdexcept>

namespace VexaImplementation {

const char *rmsNormFusedActivationName(CudnnRmsNormFusedActivation activation) {
    switch (activation) {
        case CudnnRmsNormFusedActivation::None: return "none";
        case CudnnRmsNormFusedActivation::Swish: return "swish";
    }
    return "unknown";
}

CudnnRmsNormFusedActivation rmsNormFusedActivationFromName(std::string_view name) {
    if (name == "none")
        return CudnnRmsNormFusedActivation::None;
    // A document read with "silu" is written back as "swish".
    if (name == "swish" || name == "silu")
        return CudnnRmsNormFusedActivation::Swish;
    throw std::invalid_argument("Invalid cuDNN RMSNorm fused activation: " + std::string(name) +
                                ". Supported values are 'none' and 'swish'.");
}

}  // namespace VexaImplementation
