// Builds without the cuDNN frontend headers: convolution graphs cannot be described.
#include "Utilities/Expression/StampedEquation/Convolution/ConvolutionGraphFactory.h"

#include <stdexcept>

namespace VexaImplementation {

CudnnFrontendGraphFactory makeConvolutionGraphFactory(const ConvolutionGraphDescription &) {
    return []() -> std::shared_ptr<CudnnFrontendGraph> {
        throw std::runtime_error(
            "Stamped convolutions are unavailable: this Vexa build has no cuDNN frontend (cudnn_frontend.h was not "
            "found when it was configured; set VEXA_CUDNN_FRONTEND_INCLUDE_DIR to its folder).");
    };
}

}  // namespace VexaImplementation
