// Builds without the cuDNN frontend headers: convolution graphs cannot be autotuned.
#include "Utilities/TensorOperations/DeepLearning/CudnnConvolution/CudnnConvolutionSelection.h"

#include <stdexcept>

namespace VexaImplementation {

// Has the same signature as the frontend implementation, so callers compile and link the same way
// in either build. It touches neither the stream nor the factory and throws on every call; the
// label is the only argument used, to tell the reader which operation asked for autotuning.
CudnnFrontendPlanSelection autotuneFrontendConvolutionSelection(Stream, const std::vector<FrontendConvolutionAutotuneBinding> &,
                                                                TensorPlacement, const std::string &label,
                                                                const CudnnFrontendGraphFactory &, bool, DataType, DataType,
                                                                DataType, const FrontendConvolutionCorrectnessValidation &) {
    throw std::runtime_error("cuDNN Frontend " + label + " is unavailable: this Vexa build has no cuDNN frontend (cudnn_frontend.h "
                             "was not found when it was configured; set VEXA_CUDNN_FRONTEND_INCLUDE_DIR to its folder).");
}

}  // namespace VexaImplementation
