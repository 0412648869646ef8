// Preparing attention plans (run-time bias layouts, selection, exact replay), the workspace and
// warm-up queries, and the selection cache's counters.
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnScaledDotProductAttention.h"

#include "DeepLearning/Implementation/Tensor/TensorDescriptor.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionGraphs.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnAttention/CudnnAttentionTensorChecks.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Preparation, workspace queries, warm-up and counters all go through this one repository object,
// so they see the same cached selections.
AttentionPlanRepository &repository() { return AttentionPlanRepository::repository(); }

// The bias layout is filled in first and the dBias layout on the resulting copy, so the dBias is
// validated against a descriptor that already has its bias layout.
CudnnAttentionDescriptor backwardDescriptorWithRuntimeBiases(const CudnnAttentionDescriptor &descriptor,
                                                             const CudnnAttentionBackwardArgs &args) {
    return descriptorWithRuntimeDBiasSpec(descriptorWithRuntimeBiasSpec(descriptor, args.bias, scoreBiasDataType(descriptor)),
                                          args.dBias);
}

CudnnAttentionExecutablePlan prepare(const CudnnAttentionDescriptor &d, bool backward, Stream stream) {
    const int gpu = stream.getGpuNum();
    const char *pass = backward ? "backward" : "forward";
    // The descriptor is captured by value, so the factory does not depend on the caller's object.
    // The same factory serves the selection and the replay below, which keeps both on the same
    // graph.
    CudnnFrontendGraphFactory factory = [d, backward]() {
        return backward ? AttentionPlanRepository::makeBackwardGraph(d) : AttentionPlanRepository::makeForwardGraph(d);
    };
    // The optional lets the selection be constructed inside the GPU scope and still be alive for
    // the replay after that scope has ended.
    std::optional<CudnnFrontendPlanSelection> selection;
    {
        ScopedGpu scopedGpu(gpu);
        selection.emplace(repository().select(d, pass, stream, factory));
    }
    // Replay uses the cuDNN handle of the caller's stream, so the resulting plan is tied to that
    // stream's GPU, recorded as `gpu` below.
    CudnnFrontendExecutablePlan executable = replayCudnnFrontendExecutablePlan(factory, *selection, stream.getCudnnHandle(),
                                                                               backward ? "SDPA backward" : "SDPA forward");
    // Stores `d`, which includes the run-time bias layouts, so later tensor checks can use the
    // layouts the graph was built with. The pass is coded as 0 for forward and 1 for backward.
    return CudnnAttentionExecutablePlan{d, backward ? 1u : 0u, gpu, std::move(executable)};
}

}  // namespace

CudnnRaggedAttentionScratch makeRaggedAttentionScratch(TensorPlacement placement, uint64_t batchSize) {
    // The offset tensors need batchSize + 1 elements. Keeping the batch size below 2^31 - 1 means
    // that count still fits in an int32.
    if (batchSize == 0 || batchSize >= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument("Ragged cuDNN attention scratch requires a batch size between 1 and 2^31 - 2.");
    auto make = [&](uint64_t elements) { return Tensor(placement, TensorDescriptor(DataType::INT32, {elements})); };
    // Aggregate initialization follows the member order of the struct: two length tensors, then
    // four offset tensors. A batch of 4 gives sizes 4, 4, 5, 5, 5, 5. Reordering the members means
    // reordering this list.
    return CudnnRaggedAttentionScratch{make(batchSize),     make(batchSize),     make(batchSize + 1),
                                       make(batchSize + 1), make(batchSize + 1), make(batchSize + 1)};
}

uint64_t checkedAttentionProduct(int64_t a, int64_t b, const std::string &name) {
    // The sign has to be tested before the casts below, where a negative factor would become a
    // huge positive one. It also rules out a division by zero in the overflow test.
    if (a <= 0 || b <= 0) throw std::invalid_argument(name + " dimensions must be positive.");
    const uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    // Dividing the limit avoids doing the multiplication that might overflow. With a = 2^33 the
    // quotient is 2^31 - 1, so b = 2^31 is refused: the product would be 2^64.
    if (ub > std::numeric_limits<uint64_t>::max() / ua) throw std::invalid_argument(name + " capacity overflows UINT64.");
    return ua * ub;
}

CudnnAttentionDescriptor descriptorWithRuntimeBiasSpec(const CudnnAttentionDescriptor &descriptor, const std::optional<Tensor> &bias,
                                                       DataType biasDataType) {
    CudnnAttentionDescriptor copy = descriptor;
    // A layout already set by the caller is never replaced, and a bias tensor is ignored when
    // score bias is off.
    if (copy.useScoreBias && !copy.scoreBias && bias) {
        copy.scoreBias = tensorSpecForBiasTensor(*bias);
        validateScoreBiasSpec(*copy.scoreBias, copy, "bias", biasDataType, true);
    }
    return copy;
}

CudnnAttentionDescriptor descriptorWithRuntimeDBiasSpec(const CudnnAttentionDescriptor &descriptor, const std::optional<Tensor> &dBias) {
    CudnnAttentionDescriptor copy = descriptor;
    if (copy.useScoreBias && !copy.scoreDBias && dBias) {
        copy.scoreDBias = tensorSpecForBiasTensor(*dBias);
        // The tensor's own type is passed as the expected one, and broadcasting is off, unlike for
        // the bias above.
        validateScoreBiasSpec(*copy.scoreDBias, copy, "dBias", copy.scoreDBias->dtype, false);
    }
    return copy;
}

CudnnScaledDotProductAttention &CudnnScaledDotProductAttention::instance() {
    // A function-local static is constructed on the first call, and the language guarantees this
    // happens once even with concurrent callers.
    static CudnnScaledDotProductAttention singleton;
    return singleton;
}

CudnnAttentionExecutablePlan CudnnScaledDotProductAttention::prepareForward(const CudnnAttentionDescriptor &descriptor,
                                                                            const CudnnAttentionForwardArgs &args, Stream stream) {
    // The bias layout is filled in before validation and selection, so both work on the layout
    // that will actually be bound.
    const CudnnAttentionDescriptor d = descriptorWithRuntimeBiasSpec(descriptor, args.bias, scoreBiasDataType(descriptor));
    d.validateForward();
    return prepare(d, false, stream);
}

CudnnAttentionExecutablePlan CudnnScaledDotProductAttention::prepareBackward(const CudnnAttentionDescriptor &descriptor,
                                                                             const CudnnAttentionBackwardArgs &args, Stream stream) {
    const CudnnAttentionDescriptor d = backwardDescriptorWithRuntimeBiases(descriptor, args);
    // Validates the completed copy before anything is selected. makeBackwardGraph validates again
    // because it can also be reached by other routes, such as the descriptor-only queries below.
    d.validateBackward();
    return prepare(d, true, stream);
}

// Uses the descriptor as given. If its score bias layout is still open and the bias tensor is not
// in the default layout, call the overload with args; otherwise the size belongs to a different
// problem than the one prepared.
uint64_t CudnnScaledDotProductAttention::forwardWorkspaceSizeInBytes(const CudnnAttentionDescriptor &descriptor, int gpuNum) {
    return repository().selectForward(descriptor, gpuNum).workspaceSize();
}

uint64_t CudnnScaledDotProductAttention::forwardWorkspaceSizeInBytes(const CudnnAttentionDescriptor &descriptor,
                                                                     const CudnnAttentionForwardArgs &args, int gpuNum) {
    return forwardWorkspaceSizeInBytes(descriptorWithRuntimeBiasSpec(descriptor, args.bias, scoreBiasDataType(descriptor)), gpuNum);
}

uint64_t CudnnScaledDotProductAttention::backwardWorkspaceSizeInBytes(const CudnnAttentionDescriptor &descriptor, int gpuNum) {
    return repository().selectBackward(descriptor, gpuNum).workspaceSize();
}

uint64_t CudnnScaledDotProductAttention::backwardWorkspaceSizeInBytes(const CudnnAttentionDescriptor &descriptor,
                                                                      const CudnnAttentionBackwardArgs &args, int gpuNum) {
    // Fills in the bias and dBias layouts exactly as prepareBackward does, so the size is queried
    // for the same descriptor.
    return backwardWorkspaceSizeInBytes(backwardDescriptorWithRuntimeBiases(descriptor, args), gpuNum);
}

// The returned selection is dropped on purpose: the cached entry is the result. No replay takes
// place, so the caller gets no executable plan.
void CudnnScaledDotProductAttention::warmForward(const CudnnAttentionDescriptor &descriptor, int gpuNum) {
    repository().selectForward(descriptor, gpuNum);
}

void CudnnScaledDotProductAttention::warmBackward(const CudnnAttentionDescriptor &descriptor, int gpuNum) {
    repository().selectBackward(descriptor, gpuNum);
}

// These calls keep no state of their own. The numbers come from the shared repository and so cover
// every user of it, not just one caller.
uint64_t CudnnScaledDotProductAttention::cachedSelectionCount() const { return repository().cachedSelectionCount(); }
uint64_t CudnnScaledDotProductAttention::selectionCacheHitCount() const { return repository().hitCount(); }
uint64_t CudnnScaledDotProductAttention::selectionCacheMissCount() const { return repository().missCount(); }
void CudnnScaledDotProductAttention::clearSelectionCache() { repository().clear(); }

}  // namespace VexaImplementation
