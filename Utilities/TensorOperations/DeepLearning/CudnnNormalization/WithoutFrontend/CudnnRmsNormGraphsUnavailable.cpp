// Builds without the cuDNN frontend headers: the RMS-norm graphs cannot be made.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Stands in for the RMS-norm repository's graph builders and tensor helpers with bodies that end
// in this std::runtime_error, so a program using them still links and fails only when a graph or
// graph tensor is asked for.
[[noreturn]] void noFrontend() {
    throw std::runtime_error("cuDNN RMSNorm is unavailable: this Vexa build has no cuDNN frontend (cudnn_frontend.h was "
                             "not found when it was configured; set VEXA_CUDNN_FRONTEND_INCLUDE_DIR to its folder).");
}

}  // namespace

// No return statement is needed after the call, because noFrontend is [[noreturn]]. The descriptor
// is not looked at, so a valid and an invalid one fail alike, with this message rather than a
// descriptor error.
std::shared_ptr<CudnnFrontendGraph> RmsNormPlanRepository::makeForwardGraph(const CudnnRmsNormDescriptor &) const { noFrontend(); }
std::shared_ptr<CudnnFrontendGraph> RmsNormPlanRepository::makeBackwardGraph(const CudnnRmsNormDescriptor &) const { noFrontend(); }
std::shared_ptr<CudnnFrontendTensor> RmsNormPlanRepository::tensor(std::shared_ptr<CudnnFrontendGraph> &, std::string_view, int64_t,
                                                 const std::vector<int64_t> &, const std::vector<int64_t> &,
                                                 DataType) const {
    noFrontend();
}
std::shared_ptr<CudnnFrontendTensor> RmsNormPlanRepository::ioTensor(std::shared_ptr<CudnnFrontendGraph> &, std::string_view, int64_t,
                                                   const std::vector<int64_t> &, const std::vector<int64_t> &) const {
    noFrontend();
}

}  // namespace VexaImplementation
