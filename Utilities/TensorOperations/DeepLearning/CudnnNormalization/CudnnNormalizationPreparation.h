// Preparing a normalisation primitive's executable plan: the descriptor's checks, one selection per
// cache key through the primitive's selection cache, then exact replay of the selected engine.
#pragma once

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/Common/Stream.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelection.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnFrontend/CudnnFrontendPlanSelectionCache.h"

#include <string>

namespace VexaImplementation {

/// `Repository` provides repository().cache and the graph factories makeForwardGraph/makeBackwardGraph of
/// `Descriptor`; `word` names the primitive in selection and replay messages ("LayerNorm", ...).
/// Runs on the stream's GPU and restores the caller's device.
template <typename Repository, typename Descriptor>
auto prepareCudnnNormalizationExecutable(const Descriptor &descriptor, Stream stream, bool backward, const char *word) {
    if (backward)
        descriptor.validateBackward();
    else
        descriptor.validateForward();
    const int gpu = stream.getGpuNum();
    Repository &repository = Repository::repository();
    CudnnFrontendGraphFactory factory = [&repository, descriptor, backward]() {
        return backward ? repository.makeBackwardGraph(descriptor) : repository.makeForwardGraph(descriptor);
    };
    ScopedGpu scopedGpu(gpu);
    const char *operation = backward ? "backward" : "forward";
    const CudnnFrontendPlanSelection selection = repository.cache.getOrSelect(
        descriptor.cacheKey(operation, gpu),
        [&]() { return selectCudnnFrontendNormalizationPlan(factory, stream, word, operation); });
    return replayCudnnFrontendExecutablePlan(factory, selection, stream.getCudnnHandle(),
                                             std::string(word) + " " + operation);
}

}  // namespace VexaImplementation
