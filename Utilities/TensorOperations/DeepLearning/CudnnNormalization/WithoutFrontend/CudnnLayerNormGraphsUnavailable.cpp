// Builds without the cuDNN frontend headers: the layer-norm graphs cannot be made.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Supplies bodies for the layer-norm repository's graph builders and tensor helpers that throw
// std::runtime_error through this one function, so callers still link and get the same message
// from each; [[noreturn]] lets those members promise a return value without a return statement.
[[noreturn]] void noFrontend() {
    throw std::runtime_error("cuDNN LayerNorm is unavailable: this Vexa build has no cuDNN frontend (cudnn_frontend.h was "
                             "not found when it was configured; set VEXA_CUDNN_FRONTEND_INCLUDE_DIR to its folder).");
}

}  // namespace

std::shared_ptr<CudnnFrontendGraph> LayerNormPlanRepository::makeForwardGraph(const CudnnLayerNormDescriptor &) const { noFrontend(); }
std::shared_ptr<CudnnFrontendGraph> LayerNormPlanRepository::makeBackwardGraph(const CudnnLayerNormDescriptor &) const { noFrontend(); }
// The parameters are unnamed because none is read: the throw comes before the graph or the
// dimension lists are touched, so the caller's graph pointer stays as it was.
std::shared_ptr<CudnnFrontendTensor> LayerNormPlanRepository::tensor(std::shared_ptr<CudnnFrontendGraph> &, std::string_view, int64_t,
                                                 const std::vector<int64_t> &, const std::vector<int64_t> &,
                                                 DataType) const {
    noFrontend();
}
std::shared_ptr<CudnnFrontendTensor> LayerNormPlanRepository::ioTensor(std::shared_ptr<CudnnFrontendGraph> &, std::string_view, int64_t,
                                                   const std::vector<int64_t> &, const std::vector<int64_t> &) const {
    noFrontend();
}

}  // namespace VexaImplementation
