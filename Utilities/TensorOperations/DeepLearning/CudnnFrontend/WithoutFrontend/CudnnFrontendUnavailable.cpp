// Builds without the cuDNN frontend headers (a cuda build that did not find them): every operation
// that needs a frontend graph fails with a sentence saying so.
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelectionCache.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Defines the functions of the frontend build with the same signatures, so callers compile and
// link unchanged and fail only when they reach one. Each stub passes its operation name to this
// one function, which always throws; being noreturn, it lets them omit a return value.
[[noreturn]] void noFrontend(std::string_view operationName) {
    throw std::runtime_error(cudnnFrontendOperationPrefix(operationName) +
                             " is unavailable: this Vexa build has no cuDNN frontend (cudnn_frontend.h was not found "
                             "when it was configured; set VEXA_CUDNN_FRONTEND_INCLUDE_DIR to its folder).");
}

}  // namespace

// The one function here that does not throw, so callers can ask before they try.
bool cudnnFrontendBuiltIn() { return false; }

CudnnFrontendPlanSelection cudnnFrontendPlanSelectionAtIndex(CudnnFrontendGraph &, int64_t, std::string_view operationName) {
    noFrontend(operationName);
}

CudnnFrontendPlanSelection cudnnFrontendSelectedSerializedPlanSelection(CudnnFrontendGraph &, std::string_view operationName) {
    noFrontend(operationName);
}

// Throws before looking at the factory, selection or handle, so even invalid arguments give this
// same message.
CudnnFrontendExecutablePlan replayCudnnFrontendExecutablePlan(const CudnnFrontendGraphFactory &,
                                                              const CudnnFrontendPlanSelection &, cudnnHandle_t,
                                                              std::string_view operationName) {
    noFrontend(operationName);
}

// No operation name is passed to this method, so a fixed phrase takes its place.
void CudnnFrontendExecutablePlan::execute(cudnnHandle_t, const CudnnFrontendVariantPack &, void *) const {
    noFrontend("executable plan");
}

// Joins the words as the real selection does for its label: "LayerNorm" and "forward" become
// "LayerNorm forward".
CudnnFrontendPlanSelection selectCudnnFrontendNormalizationPlan(const CudnnFrontendGraphFactory &, Stream &,
                                                                std::string_view operationWord, std::string_view direction) {
    noFrontend(std::string(operationWord) + " " + std::string(direction));
}

}  // namespace VexaImplementation
