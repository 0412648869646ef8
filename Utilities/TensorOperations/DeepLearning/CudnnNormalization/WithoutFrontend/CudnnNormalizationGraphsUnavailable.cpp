// Builds without the cuDNN frontend headers: no normalisation graph can be made, and every attempt
// says why.
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnAdaptiveLayerNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnInstanceNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnLayerNorm.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnRmsNorm.h"

#include <stdexcept>
#include <string>

namespace VexaImplementation {

// Turns each request for a normalisation graph or graph tensor into a std::runtime_error that
// names the operation and the missing build setting. The repositories' builders and the shared
// tensor declaration end here, and the ragged softmax builders for builds without the frontend
// call it too. `word` goes into the middle of the message, so "ragged softmax" gives "cuDNN ragged
// softmax is unavailable: ...", and it must be a non-null C string.
void throwCudnnNormalizationUnavailable(const char *word) {
    throw std::runtime_error(std::string("cuDNN ") + word +
                             " is unavailable: this Vexa build has no cuDNN frontend (cudnn_frontend.h was not found "
                             "when it was configured; set VEXA_CUDNN_FRONTEND_INCLUDE_DIR to its folder).");
}

// Only `word` is used, to name the operation in the message; the graph reference is left
// untouched.
std::shared_ptr<CudnnFrontendTensor> declareCudnnNormalizationGraphTensor(std::shared_ptr<CudnnFrontendGraph> &,
                                                                          std::string_view, int64_t,
                                                                          const std::vector<int64_t> &,
                                                                          const std::vector<int64_t> &,
                                                                          std::optional<DataType>, const char *word) {
    throwCudnnNormalizationUnavailable(word);
}

// `word` is not a macro parameter: it is looked up in the scope of the Repository member being
// defined, so each repository reports its own operation. The signatures must match the class
// declarations exactly, or the expansion fails to compile.
#define VEXA_NORMALIZATION_GRAPHS_UNAVAILABLE(Repository, Descriptor)                                       \
    std::shared_ptr<CudnnFrontendGraph> Repository::makeForwardGraph(const Descriptor &) const {            \
        throwCudnnNormalizationUnavailable(word);                                                           \
    }                                                                                                       \
    std::shared_ptr<CudnnFrontendGraph> Repository::makeBackwardGraph(const Descriptor &) const {           \
        throwCudnnNormalizationUnavailable(word);                                                           \
    }

VEXA_NORMALIZATION_GRAPHS_UNAVAILABLE(LayerNormPlanRepository, CudnnLayerNormDescriptor)
VEXA_NORMALIZATION_GRAPHS_UNAVAILABLE(RmsNormPlanRepository, CudnnRmsNormDescriptor)
VEXA_NORMALIZATION_GRAPHS_UNAVAILABLE(InstanceNormPlanRepository, CudnnInstanceNormDescriptor)
VEXA_NORMALIZATION_GRAPHS_UNAVAILABLE(AdaptiveLayerNormPlanRepository, CudnnAdaptiveLayerNormDescriptor)

#undef VEXA_NORMALIZATION_GRAPHS_UNAVAILABLE

}  // namespace VexaImplementation
