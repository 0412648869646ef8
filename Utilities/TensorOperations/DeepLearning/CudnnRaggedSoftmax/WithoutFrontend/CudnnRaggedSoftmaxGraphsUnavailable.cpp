// Builds without the cuDNN frontend headers: the ragged softmax graphs cannot be made.
#include "Utilities/TensorOperations/DeepLearning/CudnnRaggedSoftmax/CudnnRaggedSoftmax.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

[[noreturn]] void noFrontend() {
    throw std::runtime_error("cuDNN ragged softmax is unavailable: this Vexa build has no cuDNN frontend "
                             "(cudnn_frontend.h was not found when it was configured; set "
                             "VEXA_CUDNN_FRONTEND_INCLUDE_DIR to its folder).");
}

}  // namespace

std::shared_ptr<CudnnFrontendGraph> RaggedSoftmaxPlanRepository::makeForwardGraph(
    const CudnnRaggedSoftmaxDescriptor &) const {
    noFrontend();
}

std::shared_ptr<CudnnFrontendGraph> RaggedSoftmaxPlanRepository::makeBackwardGraph(
    const CudnnRaggedSoftmaxDescriptor &) const {
    noFrontend();
}

}  // namespace VexaImplementation
