// The ragged softmax: descriptor rules and cache keys, preparation of both directions' executables,
// and the checked runs over the active values.
#include "Utilities/TensorOperations/DeepLearning/CudnnRaggedSoftmax/CudnnRaggedSoftmax.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Common/GpuMemoryDiagnostics.h"
#include "Utilities/Common/ScopedGpu.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace VexaImplementation {

namespace {

// Runs softmax over the used part of a packed buffer of fixed capacity. prepare builds both
// directions' plans once, with a shared workspace and a two-word offsets tensor, and returns them
// as a movable state. forward and backward check that state and their tensors, then hand a map
// from tensor uid to pointer to enqueue. enqueue writes the end of the active elements into the
// offsets tensor and launches the plan on the same stream, so the batch size can change between
// runs without a new plan.
[[noreturn]] void invalid(const std::string &what) {
    throw std::invalid_argument("Invalid cuDNN ragged softmax descriptor: " + what);
}

// Compares with the full capacity, not the active count: capacity 1024 with trailing dims {8, 64}
// demands exactly [1024, 8, 64], however few values are active. The uninitialized test comes first
// so that the other properties are not asked of an empty tensor.
void requireOperand(const CudnnRaggedSoftmaxExecutablePlan &plan, const Tensor &tensor, const char *role) {
    const CudnnRaggedSoftmaxDescriptor &d = plan.descriptor;
    std::vector<uint64_t> dims{d.maxTotalValues};
    dims.insert(dims.end(), d.trailingDims.begin(), d.trailingDims.end());
    if (tensor.uninitialized() || tensor.getDimensions() != dims || tensor.getDataType() != d.ioDataType ||
        !tensor.isDenseContiguous() || tensor.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU ||
        tensor.getPlacement().getDeviceNum() != plan.gpu)
        throw std::invalid_argument(std::string("cuDNN ragged softmax ") + role +
                                    " must be a dense [capacity, trailing...] tensor of the prepared type on the "
                                    "prepared GPU.");
}

// Catches a default-constructed state before its plan is dereferenced. Each direction asks only
// for its own plan.
const CudnnRaggedSoftmaxExecutablePlan &requirePrepared(const std::optional<CudnnRaggedSoftmaxExecutablePlan> &plan) {
    if (!plan.has_value())
        throw std::invalid_argument("cuDNN ragged softmax execution state is not prepared.");
    return *plan;
}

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
        // Dividing the limit instead of multiplying first keeps the product from wrapping in
        // uint64. With capacity 2^20 and trailing dims {32, 64}, 32 passes and elements becomes
        // 2^25; then 2147483647 / 2^25 is 63, so 64 is refused, the product 2^31 being one past
        // the limit.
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
    // The "x" between dims keeps keys distinct: {1, 23} and {12, 3} would otherwise both read 123.
    for (size_t i = 0; i < trailingDims.size(); ++i)
        key << (i ? "x" : "") << trailingDims[i];
    key << ":dtype=" << static_cast<int>(ioDataType) << ":log=" << (logSoftmax ? "1" : "0");
    return key.str();
}

const CudnnRaggedSoftmaxExecutablePlan &CudnnRaggedSoftmaxExecutionState::forward() const {
    VEXA_CHECK(forwardPlan.has_value());
    return *forwardPlan;
}

const CudnnRaggedSoftmaxExecutablePlan &CudnnRaggedSoftmaxExecutionState::backward() const {
    VEXA_CHECK(backwardPlan.has_value());
    return *backwardPlan;
}

CudnnRaggedSoftmax &CudnnRaggedSoftmax::instance() {
    static CudnnRaggedSoftmax softmax;
    return softmax;
}

// Both plans are made before anything is allocated, since the workspace size depends on the two of
// them. If either preparation throws, no state is returned.
CudnnRaggedSoftmaxExecutionState CudnnRaggedSoftmax::prepare(const CudnnRaggedSoftmaxDescriptor &descriptor,
                                                             const Stream &stream) const {
    CudnnRaggedSoftmaxExecutionState state;
    state.forwardPlan.emplace(CudnnNormalizationPrimitive::prepare(descriptor, stream, false));
    state.backwardPlan.emplace(CudnnNormalizationPrimitive::prepare(descriptor, stream, true));
    const int gpu = stream.getGpuNum();
    ScopedGpu scopedGpu(gpu);
    const TensorPlacement placement(TensorPlacement::MemDevices::GPU, gpu);
    // One buffer serves both directions, so it takes the larger need: 4096 and 6144 bytes give
    // 6144. When both are 0 the optional stays empty.
    const uint64_t bytes =
        std::max(state.forwardPlan->executable.workspaceSize(), state.backwardPlan->executable.workspaceSize());
    if (bytes > 0) {
        const std::string label = "cuDNN ragged softmax workspace";
        reportGpuWorkspaceAllocationRequest(label, gpu, bytes, descriptor.name);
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
    const CudnnRaggedSoftmaxExecutablePlan &plan = requirePrepared(state.forwardPlan);
    requireOperand(plan, args.x, "x");
    requireOperand(plan, args.y, "y");
    using U = CudnnRaggedSoftmaxUids;
    // The offsets pointer is not in this pack; enqueue adds it, because it belongs to the state
    // and not to the caller.
    enqueue(state, false, {{U::x, pointer(args.x)}, {U::y, pointer(args.y)}}, args.activeValueCount, stream);
}

void CudnnRaggedSoftmax::backward(const CudnnRaggedSoftmaxExecutionState &state,
                                  const CudnnRaggedSoftmaxBackwardArgs &args, Stream stream) const {
    const CudnnRaggedSoftmaxExecutablePlan &plan = requirePrepared(state.backwardPlan);
    requireOperand(plan, args.y, "y");
    requireOperand(plan, args.dy, "dy");
    requireOperand(plan, args.dx, "dx");
    using U = CudnnRaggedSoftmaxUids;
    enqueue(state, true, {{U::y, pointer(args.y)}, {U::dy, pointer(args.dy)}, {U::dx, pointer(args.dx)}},
            args.activeValueCount, stream);
}

void CudnnRaggedSoftmax::enqueue(const CudnnRaggedSoftmaxExecutionState &state, bool backward,
                                 CudnnFrontendVariantPack pack, uint64_t activeValueCount, Stream stream) {
    // The optionals are dereferenced without a test here, so a caller must have gone through
    // requirePrepared for the same direction, as forward and backward do.
    const CudnnRaggedSoftmaxExecutablePlan &plan = backward ? *state.backwardPlan : *state.forwardPlan;
    requireRunnablePlan(plan, backward, stream);
    const CudnnRaggedSoftmaxDescriptor &d = plan.descriptor;
    if (activeValueCount > d.maxTotalValues)
        throw std::invalid_argument("cuDNN ragged softmax active value count " + std::to_string(activeValueCount) +
                                    " exceeds the capacity " + std::to_string(d.maxTotalValues) + ".");
    // An empty batch returns before the offset is written or the plan launched, so the output
    // keeps its old contents. The operand and plan checks above have still run.
    if (activeValueCount == 0)
        return;
    // The capacity's elements fit an int32 (validated), so the end of the active ones does too.
    uint64_t end = activeValueCount;
    // Offsets count elements, not values: 10 active values with trailing dims {8, 64} end at 10 x
    // 8 x 64 = 5120.
    for (const uint64_t dim : d.trailingDims)
        end *= dim;
    {
        ScopedGpu scopedGpu(plan.gpu);
        // The one-element view starts at element 1, so the fill replaces only the end and word 0
        // keeps the zero written by prepare.
        Tensor endOffset = state.raggedOffsets.aliasView({1}, {1}, 1);
        // The fill is given the run's stream, so it is ordered ahead of the plan that reads the
        // word. A double holds every int32 exactly, so the cast loses nothing.
        endOffset.fill(static_cast<double>(end), stream);
    }
    pack[CudnnRaggedSoftmaxUids::raggedOffsets] = pointer(state.raggedOffsets);
    std::optional<Tensor> workspace = state.workspace;
    execute(plan, pack, workspace, stream, backward);
}

}  // namespace VexaImplementation
