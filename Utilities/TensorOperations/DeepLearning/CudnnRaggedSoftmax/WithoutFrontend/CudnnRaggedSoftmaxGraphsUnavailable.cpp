// Builds without the cuDNN frontend headers: the ragged softmax graphs cannot be made, and every
// attempt says why.
#include "Utilities/TensorOperations/DeepLearning/CudnnRaggedSoftmax/CudnnRaggedSoftmax.h"

namespace VexaImplementation {

std::shared_ptr<CudnnFrontendGraph> RaggedSoftmaxPlanRepository::makeForwardGraph(
    const CudnnRaggedSoftmaxDescriptor &) const {
    throwCudnnNormalizationUnavailable(word);
}

std::shared_ptr<CudnnFrontendGraph> RaggedSoftmaxPlanRepository::makeBackwardGraph(
    const CudnnRaggedSoftmaxDescriptor &) const {
    throwCudnnNormalizationUnavailable(word);
}

}  // namespace VexaImplementation
