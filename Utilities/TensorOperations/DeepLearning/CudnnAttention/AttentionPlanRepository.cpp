// The process-wide attention plan repository: keys, single-flight selection, and the stream-less
// selections the workspace-size and warm-up queries use.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionGraphs.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionSelection.h"

namespace VexaImplementation {

// Finds the cuDNN plan for an attention descriptor, selecting it through one process-wide cache.
// The forward and backward entry points validate the descriptor, create a temporary stream on the
// requested GPU and wrap graph building in a factory, then join callers that bring their own
// stream in select. There the key decides whether a selection is shared.
AttentionPlanRepository &AttentionPlanRepository::repository() {
    static AttentionPlanRepository instance;
    return instance;
}

CudnnFrontendPlanSelection AttentionPlanRepository::select(const CudnnAttentionDescriptor &descriptor, std::string_view pass,
                                                           Stream stream, const CudnnFrontendGraphFactory &graphFactory) {
    // The key covers pass and GPU as well as the descriptor, so forward and backward selections of
    // one descriptor stay apart, as do those of two GPUs.
    const std::string key = descriptor.cacheKey(pass, stream.getGpuNum());
    return getOrSelect(key, [&]() { return selectCudnnAttentionPlan(descriptor, pass, stream, graphFactory); });
}

CudnnFrontendPlanSelection AttentionPlanRepository::selectForward(const CudnnAttentionDescriptor &descriptor, int gpuNum) {
    descriptor.validateForward();
    ScopedGpu gpu(gpuNum);
    Stream stream(gpuNum);
    // The factory captures its own copy, so it does not depend on the lifetime of the caller's
    // descriptor.
    const CudnnAttentionDescriptor copy = descriptor;
    CudnnFrontendGraphFactory factory = [copy]() { return makeForwardGraph(copy); };
    return select(descriptor, "forward", stream, factory);
}

CudnnFrontendPlanSelection AttentionPlanRepository::selectBackward(const CudnnAttentionDescriptor &descriptor, int gpuNum) {
    descriptor.validateBackward();
    ScopedGpu gpu(gpuNum);
    Stream stream(gpuNum);
    const CudnnAttentionDescriptor copy = descriptor;
    CudnnFrontendGraphFactory factory = [copy]() { return makeBackwardGraph(copy); };
    return select(descriptor, "backward", stream, factory);
}

}  // namespace VexaImplementation
