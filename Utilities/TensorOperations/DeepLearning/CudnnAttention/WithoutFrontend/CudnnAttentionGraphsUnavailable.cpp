// Builds without the cuDNN frontend headers: the attention graphs cannot be made.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionGraphs.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Stands in for the attention graph builders when the cuDNN frontend is not part of the build. The
// repository functions defined here keep their usual signatures, so callers link unchanged and
// fail only when they call one, with a message naming the setting to change. Each body goes
// straight to this helper and reads none of its arguments.
[[noreturn]] void noFrontend() {
    throw std::runtime_error("cuDNN attention is unavailable: this Vexa build has no cuDNN frontend (cudnn_frontend.h was "
                             "not found when it was configured; set VEXA_CUDNN_FRONTEND_INCLUDE_DIR to its folder).");
}

}  // namespace

// The helper is marked noreturn, so these bodies need no return value although their functions
// declare one.
std::shared_ptr<CudnnFrontendGraph> AttentionPlanRepository::makeForwardGraph(const CudnnAttentionDescriptor &) { noFrontend(); }
std::shared_ptr<CudnnFrontendGraph> AttentionPlanRepository::makeBackwardGraph(const CudnnAttentionDescriptor &) { noFrontend(); }
std::shared_ptr<CudnnFrontendTensor> AttentionPlanRepository::ioTensor(CudnnFrontendGraph &, std::string_view, int64_t,
                                                                       const std::vector<int64_t> &, const std::vector<int64_t> &) {
    noFrontend();
}
std::shared_ptr<CudnnFrontendTensor> AttentionPlanRepository::tensor(CudnnFrontendGraph &, std::string_view, int64_t,
                                                                     const std::vector<int64_t> &, const std::vector<int64_t> &, DataType) {
    noFrontend();
}
std::shared_ptr<CudnnFrontendTensor> AttentionPlanRepository::raggedOffset(CudnnFrontendGraph &, std::string_view, int64_t, int64_t) {
    noFrontend();
}
std::shared_ptr<CudnnFrontendTensor> AttentionPlanRepository::seqLen(CudnnFrontendGraph &, std::string_view, int64_t, int64_t) {
    noFrontend();
}
std::shared_ptr<CudnnFrontendTensor> AttentionPlanRepository::scalar(CudnnFrontendGraph &, std::string_view, int64_t, DataType) {
    noFrontend();
}

}  // namespace VexaImplementation
