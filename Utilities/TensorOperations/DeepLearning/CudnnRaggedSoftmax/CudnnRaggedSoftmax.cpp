// The ragged softmax: descriptor rules and cache keys, preparation of both directions' executables,
// and the checked runs over the active values.
#include "Utilities/TensorOperations/DeepLearning/CudnnRaggedSoftmax/CudnnRaggedSoftmax.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/GpuMemoryDiagnostics.h"
#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnNormalization/CudnnNormalizationPreparation.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

const char *const word = "ragged softmax";

[[noreturn]] void invalid(const std::string &what) {
    throw std::invalid_argument("Invalid cuDNN ragged softmax descriptor: " + what);
}

void requireOperand(const CudnnRaggedSoftmaxExecutionState &state, const Tensor &tensor, const char *role) {
    const CudnnRaggedSoftmaxDescriptor &d = state.descriptor();
    std::vector<uint64_t> dims{d.maxTotalValues};
    dims.insert(dims.end(), d.trailingDims.begin(), d.trailingDims.end());
    if (tensor.uninitialized() || tensor.getDimensions() != dims || tensor.getDataType() != d.ioDataType ||
        !tensor.isDenseContiguous() || tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU ||
        tensor.getPlacement().getDeviceNum() != state.gpu())
        throw std::invalid_argument(std::string("cuDNN ragged softmax ") + role +
                                    " must be a dense [capacity, trailing...] tensor of the prepared type on the "
                                    "prepared GPU.");
}

/// The active elements of a run, after the checks every run shares.
uint64_t activeElements(const CudnnRaggedSoftmaxExecutionState &state, uint64_t active, const Stream &stream) {
    if (!state.isPrepared())
        throw std::invalid_argument("cuDNN ragged softmax execution state is not prepared.");
    if (stream.getGpuNum() != state.gpu())
        throw std::invalid_argument("cuDNN ragged softmax execution state cannot move between GPUs.");
    if (active > state.descriptor().maxTotalValues)
        throw std::invalid_argument("cuDNN ragged softmax active value count " + std::to_string(active) +
                                    " exceeds the capacity " + std::to_string(state.descriptor().maxTotalValues) + ".");
    // The capacity's elements fit an int32 (validated at preparation), so the product does too.
    return active * state.rowsPerValue() * state.rowWidth();
}

void *pointer(const Tensor &tensor) { return const_cast<Tensor &>(tensor).getMemPtr<void>(); }

}  // namespace

void CudnnRaggedSoftmaxDescriptor::validateForward() const {
    if (maxTotalValues == 0)
        invalid("the maximum total value count must be non-zero.");
    if (trailingDims.empty())
        invalid("at least one trailing dimension is required.");
    uint64_t elements = maxTotalValues;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    for (const uint64_t dim : trailingDims) {
        if (dim == 0)
            invalid("trailing dimensions must be non-zero.");
        if (elements > limit || dim > limit / elements)
            invalid("the packed values exceed the int32 element offsets of cuDNN ragged tensors.");
        elements *= dim;
    }
    if (ioDataType != DataType::FP16 && ioDataType != DataType::BF16 && ioDataType != DataType::FP32)
        invalid("the I/O dtype must be fp16, bf16 or fp32.");
}

std::string CudnnRaggedSoftmaxDescriptor::cacheKey(std::string_view operation, int gpu) const {
    std::ostringstream key;
    key << "ragged_softmax:" << operation << ":gpu=" << gpu << ":capacity=" << maxTotalValues << ":trailing=";
    for (size_t i = 0; i < trailingDims.size(); ++i)
        key << (i ? "x" : "") << trailingDims[i];
    key << ":dtype=" << static_cast<int>(ioDataType) << ":log=" << (logSoftmax ? "1" : "0");
    return key.str();
}

RaggedSoftmaxPlanRepository &RaggedSoftmaxPlanRepository::repository() {
    static RaggedSoftmaxPlanRepository instance;
    return instance;
}

const CudnnFrontendExecutablePlan &CudnnRaggedSoftmaxExecutionState::forwardExecutable() const {
    VEXA_CHECK(forwardPlan.has_value());
    return *forwardPlan;
}

const CudnnFrontendExecutablePlan &CudnnRaggedSoftmaxExecutionState::backwardExecutable() const {
    VEXA_CHECK(backwardPlan.has_value());
    return *backwardPlan;
}

CudnnRaggedSoftmax &CudnnRaggedSoftmax::instance() {
    static CudnnRaggedSoftmax softmax;
    return softmax;
}

CudnnRaggedSoftmaxExecutionState CudnnRaggedSoftmax::prepare(const CudnnRaggedSoftmaxDescriptor &descriptor,
                                                             const Stream &stream) const {
    descriptor.validateForward();
    CudnnRaggedSoftmaxExecutionState state;
    state.descriptor_ = descriptor;
    state.gpu_ = stream.getGpuNum();
    state.rowWidth_ = descriptor.trailingDims.back();
    state.rowsPerValue_ = 1;
    for (size_t axis = 0; axis + 1 < descriptor.trailingDims.size(); ++axis)
        state.rowsPerValue_ *= descriptor.trailingDims[axis];
    state.forwardPlan.emplace(
        prepareCudnnNormalizationExecutable<RaggedSoftmaxPlanRepository>(descriptor, stream, false, word));
    state.backwardPlan.emplace(
        prepareCudnnNormalizationExecutable<RaggedSoftmaxPlanRepository>(descriptor, stream, true, word));

    ScopedGpu scopedGpu(state.gpu_);
    const TensorPlacement placement(TensorPlacement::MemDevices::GPU, state.gpu_);
    const uint64_t bytes = std::max(state.forwardPlan->workspaceSize(), state.backwardPlan->workspaceSize());
    if (bytes > 0) {
        const std::string label = "cuDNN ragged softmax workspace";
        reportGpuWorkspaceAllocationRequest(label, state.gpu_, bytes, descriptor.name);
        ScopedGpuAllocationContext context(label + ": " + descriptor.name);
        state.workspace = Tensor(placement, TensorDescriptor(DataType::UINT8, {bytes}), 256);
    }
    Stream own = stream;
    state.raggedOffsets = Tensor::zeros(placement, TensorDescriptor(DataType::INT32, {2}), own);
    // A run may come on another stream: the zeroed start must be in memory before prepare returns.
    own.synchronize();
    return state;
}

void CudnnRaggedSoftmax::forward(const CudnnRaggedSoftmaxExecutionState &state,
                                 const CudnnRaggedSoftmaxForwardArgs &args, Stream stream) const {
    const uint64_t end = activeElements(state, args.activeValueCount, stream);
    requireOperand(state, args.x, "x");
    requireOperand(state, args.y, "y");
    using U = CudnnRaggedSoftmaxUids;
    enqueue(state, state.forwardExecutable(), {{U::x, pointer(args.x)}, {U::y, pointer(args.y)}}, end, stream);
}

void CudnnRaggedSoftmax::backward(const CudnnRaggedSoftmaxExecutionState &state,
                                  const CudnnRaggedSoftmaxBackwardArgs &args, Stream stream) const {
    const uint64_t end = activeElements(state, args.activeValueCount, stream);
    requireOperand(state, args.y, "y");
    requireOperand(state, args.dy, "dy");
    requireOperand(state, args.dx, "dx");
    using U = CudnnRaggedSoftmaxUids;
    enqueue(state, state.backwardExecutable(),
            {{U::y, pointer(args.y)}, {U::dy, pointer(args.dy)}, {U::dx, pointer(args.dx)}}, end, stream);
}

void CudnnRaggedSoftmax::enqueue(const CudnnRaggedSoftmaxExecutionState &state,
                                 const CudnnFrontendExecutablePlan &executable, CudnnFrontendVariantPack pack,
                                 uint64_t end, Stream &stream) {
    if (end == 0)
        return;
    ScopedGpu scopedGpu(state.gpu());
    Tensor endOffset = state.raggedOffsets.aliasView({1}, {1}, 1);
    endOffset.fill(static_cast<double>(end), stream);
    pack[CudnnRaggedSoftmaxUids::raggedOffsets] = pointer(state.raggedOffsets);
    executable.execute(stream.getCudnnHandle(), pack, state.workspace.has_value() ? pointer(*state.workspace) : nullptr);
}

void CudnnRaggedSoftmax::clearSelectionCache() { RaggedSoftmaxPlanRepository::repository().cache.clear(); }
size_t CudnnRaggedSoftmax::cachedSelectionCount() {
    return RaggedSoftmaxPlanRepository::repository().cache.cachedSelectionCount();
}
uint64_t CudnnRaggedSoftmax::selectionCacheHitCount() {
    return RaggedSoftmaxPlanRepository::repository().cache.hitCount();
}
uint64_t CudnnRaggedSoftmax::selectionCacheMissCount() {
    return RaggedSoftmaxPlanRepository::repository().cache.missCount();
}

}  // namespace VexaImplementation
