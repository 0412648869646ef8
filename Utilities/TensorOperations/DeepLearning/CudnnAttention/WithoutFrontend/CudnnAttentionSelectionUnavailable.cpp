// Builds without the cuDNN frontend headers: attention plans cannot be selected.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionSelection.h"

#include <stdexcept>

namespace VexaImplementation {

// Replaces attention plan selection in a build without the cuDNN frontend: it throws at once,
// putting the pass name into the message, and never calls the graph factory or touches the stream.
CudnnFrontendPlanSelection selectCudnnAttentionPlan(const CudnnAttentionDescriptor &, std::string_view pass, Stream,
                                                    const CudnnFrontendGraphFactory &) {
    throw std::runtime_error("cuDNN Frontend SDPA " + std::string(pass) +
                             " is unavailable: this Vexa build has no cuDNN frontend (cudnn_frontend.h was not found when it "
                             "was configured; set VEXA_CUDNN_FRONTEND_INCLUDE_DIR to its folder).");
}

}  // namespace VexaImplementation
