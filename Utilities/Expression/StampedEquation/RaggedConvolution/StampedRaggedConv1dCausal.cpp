// The padded ragged causal conv1d forward stage; see StampedRaggedConv1dCausal.h.
#include "Utilities/Expression/StampedEquation/RaggedConvolution/StampedRaggedConv1dCausal.h"
#include "Utilities/Expression/StampedEquation/RaggedConvolution/RaggedConv1dWidthPlanPreparation.h"

#include "Utilities/Common/GpuMemoryDiagnostics.h"
#include "Utilities/Expression/EquationCompiler/PaddedRaggedRepresentations.h"
#include "Utilities/Expression/Ragged/RaggedCheckedMul.h"
#include "Utilities/Expression/StampedEquation/Convolution/StampedConvolution.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedConversions.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnConvolution/CudnnConvolutionSelection.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace VexaImplementation {

namespace {

// Runs a causal 1D convolution over padded ragged rows, with one cuDNN convolution prepared in
// advance for each width capacity. The constructor checks the tensors and layouts, then builds the
// whole width family over a single shared workspace and keeps it in a forward state along with the
// padded input and output. At run time the input's current plan decides the width; the output is
// reconfigured to that width and active count, and the matching prepared convolution runs. The
// work counts take a different path: they use the active values given by the offsets, so padding
// is not counted.
constexpr const char *kWorkspaceCategory = "ragged_conv1d_padded_cudnn_forward";
constexpr const char *kWorkspaceDetail = "single max cuDNN workspace across placement-built padded-width plans";

// Has the input's batch and row limits, with the output's own type and channels. The initialiser
// is positional and four of its fields are 64-bit counts, so swapping two of them would still
// compile.
CompiledPaddedRaggedSequenceLayout outputLayoutAtRun(const CompiledRaggedConv1dCausal &compiled) {
    return {static_cast<uint32_t>(compiled.outputDType), static_cast<uint32_t>(compiled.offsetsDType),
            compiled.batchSize,  compiled.maxActiveValues,
            compiled.maxValuesPerRow, compiled.outputChannels};
}

}  // namespace

// A sequence whose storage is not initialised counts as 0 bytes, so its size is never queried.
uint64_t paddedValueStorageBytes(const PaddedRaggedSequence &sequence) {
    const Tensor &storage = sequence.getValueStorage();
    return storage.isInitialized() ? storage.getArraySizeInBytes() : 0;
}

// The constructor applies this to the input, filter and output types separately, so mixed
// combinations pass this test as long as each type is in the set.
bool isRaggedConv1dValueType(DataType type) {
    return type == DataType::FP16 || type == DataType::FP32 || type == DataType::BF16;
}

// Returns no tensor for a zero-byte need, so a family whose convolutions need no workspace
// allocates nothing. The width preparation calls this once, with the largest need among its
// widths.
std::optional<Tensor> reserveRaggedConv1dWorkspace(const TensorPlacement &placement, uint64_t bytes,
                                                   const std::string &category, const std::string &detail) {
    if (bytes == 0)
        return std::nullopt;
    reportGpuWorkspaceAllocationRequest(category, placement.getDeviceNum(), bytes, detail);
    // Has to be a named local: it then lives until the returned tensor has been constructed,
    // whereas a temporary would end on this line.
    const ScopedGpuAllocationContext label(category + ": " + detail);
    return Tensor(placement, TensorDescriptor(DataType::UINT8, {bytes}), 256);
}

// Puts the whole padding before the row, so an output position depends on its own input and
// earlier ones. Kernel width 3 with dilation 2 gives (3 - 1) * 2 = 4, and position t reads t - 4,
// t - 2 and t.
CompiledConvolutionGeometry causalConv1dGeometry(uint64_t kernelWidth, int32_t dilation, uint64_t groups) {
    if (kernelWidth == 0)
        throw std::invalid_argument("Ragged causal Conv1D requires a positive kernel width.");
    if (dilation < 1)
        throw std::invalid_argument("Ragged causal Conv1D requires a positive dilation.");
    // Both checks above are needed first: a zero kernel width would wrap in the subtraction, and a
    // negative dilation would become a huge unsigned value in the cast.
    const uint64_t padding = raggedCheckedMul(kernelWidth - 1, static_cast<uint64_t>(dilation),
                                              "ragged causal Conv1D left padding");
    // The geometry stores padding as int32. Kernel width 2147483649 with dilation 1 gives
    // 2147483648, one past the limit, and is refused here before it could be narrowed.
    if (padding > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        throw std::invalid_argument("Ragged causal Conv1D left padding does not fit int32.");
    CompiledConvolutionGeometry geometry;
    geometry.dilationW = dilation;
    geometry.prePaddingW = static_cast<int32_t>(padding);
    geometry.groups = groups;
    return geometry;
}

// Multiplies the active values by output channels, input channels per group, kernel width and 2.
// Ten active values, 4 input and 8 output channels, 2 groups and kernel width 3 give 10 * 8 * 2 *
// 3 * 2 = 960. Returns nothing when the active count is unavailable; bad group metadata throws.
std::optional<uint64_t> runtimeLogicalRaggedConv1dFlops(const Tensor &offsets,
                                                        const CompiledRaggedConv1dCausalShape &shape,
                                                        const char *label, uint64_t numValidExamples) {
    const CompiledRaggedConv1dCausalShape &c = shape;
    if (c.groups == 0 || c.inputChannels % c.groups != 0 || c.outputChannels % c.groups != 0)
        throw std::runtime_error(std::string(label) +
                                 " has invalid grouped channel metadata while computing runtime logical FLOPs.");
    const std::optional<uint64_t> active =
        runtimeRaggedActiveValueCount(offsets, c.batchSize, c.maxActiveValues, numValidExamples);
    if (!active.has_value())
        return std::nullopt;
    uint64_t flops = raggedCheckedMul(*active, c.outputChannels, label);
    flops = raggedCheckedMul(flops, c.inputChannels / c.groups, label);
    flops = raggedCheckedMul(flops, c.kernelWidth, label);
    return raggedCheckedMul(flops, 2, label);
}

// Adds the bytes of the active input, the filter and the active output. With 10 active values, 4
// input and 8 output channels, 2 groups, kernel width 3 and two-byte types, that is 80 + 96 + 160
// = 336.
std::optional<uint64_t> runtimeLogicalRaggedConv1dBytes(const Tensor &offsets,
                                                        const CompiledRaggedConv1dCausalShape &shape,
                                                        RaggedConv1dTrafficTypes types, bool filterMovesWhenEmpty,
                                                        uint64_t numValidExamples) noexcept {
    try {
        const CompiledRaggedConv1dCausalShape &c = shape;
        const std::optional<uint64_t> active =
            runtimeRaggedActiveValueCount(offsets, c.batchSize, c.maxActiveValues, numValidExamples);
        if (!active.has_value())
            return std::nullopt;
        // The caller decides whether an empty batch still moves the filter. The forward stage
        // passes false and reports 0 bytes; with true, the filter's bytes alone are returned
        // below.
        if (*active == 0 && !filterMovesWhenEmpty)
            return 0;
        const char *label = "ragged conv1d logical bytes";
        const uint64_t filter = logicalTensorBytesForElements(
            logicalRaggedConv1dFilterElements(c.inputChannels, c.outputChannels, c.kernelWidth, c.groups, label),
            types.filter, label);
        if (*active == 0)
            return filter;
        const uint64_t input = logicalTensorBytesForElements(raggedCheckedMul(*active, c.inputChannels, label),
                                                             types.inputChannels, label);
        const uint64_t output = logicalTensorBytesForElements(raggedCheckedMul(*active, c.outputChannels, label),
                                                              types.outputChannels, label);
        return raggedFlopCheckedAdd(raggedFlopCheckedAdd(input, filter, label), output, label);
    } catch (...) {
        // The function is noexcept, so bad group metadata or an overflow in the checked arithmetic
        // becomes an absent count, unlike the FLOP count, which lets such errors through.
        return std::nullopt;
    }
}

// Each output channel sees only its own group's inputs: 8 output and 4 input channels in 2 groups
// with kernel width 3 hold 8 * 2 * 3 = 48 elements. The zero test has to come first, as the
// remainders divide by groups.
uint64_t logicalRaggedConv1dFilterElements(uint64_t inChannels, uint64_t outChannels, uint64_t kernelWidth,
                                           uint64_t groups, const char *label) {
    if (groups == 0 || inChannels % groups != 0 || outChannels % groups != 0)
        throw std::runtime_error(std::string(label) +
                                 " has invalid grouped channel metadata while computing logical bytes.");
    return raggedCheckedMul(raggedCheckedMul(outChannels, inChannels / groups, label), kernelWidth, label);
}

StampedRaggedConv1dCausal::StampedRaggedConv1dCausal(std::shared_ptr<const CompiledRaggedConv1dCausal> compiled,
                                                     std::shared_ptr<PaddedRaggedSequence> input,
                                                     const Tensor &filter, const Tensor &offsets,
                                                     std::shared_ptr<PaddedRaggedSequence> output,
                                                     const Stream &stream)
    : compiled(std::move(compiled)),
      filter(filter),
      offsets(offsets),
      stream(stream),
      state(std::make_shared<RaggedConv1dPaddedForwardState>()) {
    // The parameter of the same name was moved from in the initialiser list, so the body has to
    // reach the descriptor through this->compiled.
    if (this->compiled == nullptr)
        throw std::runtime_error("StampedRaggedConv1dCausal requires a compiled descriptor.");
    if (input == nullptr || output == nullptr)
        throw std::runtime_error("StampedRaggedConv1dCausal requires padded input and output representations.");
    const CompiledRaggedConv1dCausal &c = *this->compiled;
    if (this->filter.getDataType() != c.secondDType || this->offsets.getDataType() != c.offsetsDType)
        throw std::runtime_error("StampedRaggedConv1dCausal tensor dtypes do not match the compiled descriptor.");
    if (!this->filter.isDenseContiguous() || !this->offsets.isDenseContiguous())
        throw std::runtime_error("Ragged causal Conv1D requires dense filter and offsets tensors.");
    // Input and output must have the same offsets because the convolution keeps row lengths; the
    // run step likewise carries the active count over unchanged.
    if (!(input->getRowOffsets() == this->offsets) || !(output->getRowOffsets() == this->offsets))
        throw std::runtime_error("T8A retained ragged Conv1D values must share the exact canonical offsets tensor.");
    validatePaddedLayoutMatches(*input, c.inputLayout, "Conv1D input");
    validatePaddedLayoutMatches(*output, c.outputLayout, "Conv1D output");
    // From here on the two parameters are empty, so later code must use the sequences in the
    // state.
    state->input = std::move(input);
    state->output = std::move(output);
    state->widthFamily = makeRaggedConv1dWidthCapacities(c.maxValuesPerRow);
    if (!isRaggedConv1dValueType(c.firstDType) || !isRaggedConv1dValueType(c.secondDType) ||
        !isRaggedConv1dValueType(c.outputDType))
        throw std::runtime_error(
            "Ragged Conv1D padded cuDNN forward currently supports FP16, BF16, and FP32 value/filter/output dtypes; no "
            "alternate convolution backend is used.");
    if (state->widthFamily.empty())
        throw std::runtime_error("Ragged Conv1D placement produced an empty width-capacity family.");
    if (c.groups == 0 || c.inputChannels % c.groups != 0)
        throw std::runtime_error("StampedRaggedConv1dCausal has invalid grouped channel metadata.");
    state->filter4d = this->filter;
    // The 1D convolution is set up as a 2D one of height 1. With 8 output channels, 4 input
    // channels, 2 groups and kernel width 3 the filter becomes {8, 2, 1, 3}. The group checks
    // above must come before this division.
    state->filter4d.reshape({c.outputChannels, c.inputChannels / c.groups, 1, c.kernelWidth});

    auto convolution = std::make_shared<CompiledConvolution>();
    convolution->geometry = causalConv1dGeometry(c.kernelWidth, c.dilation, c.groups);
    convolution->xDType = c.firstDType;
    convolution->wDType = c.secondDType;
    convolution->yDType = c.outputDType;
    convolution->computeDType = c.computeDType;
    state->convolution = convolution;

    const int gpu = this->filter.getPlacement().getDeviceNum();
    // Filled by the build callback and read by index in the stamp callback. This works because the
    // preparation builds all widths in family order before it stamps the first one.
    std::vector<std::pair<Tensor, Tensor>> views;
    prepareRaggedConv1dWidthPlans(
        *state, this->filter.getPlacement(), kWorkspaceCategory, kWorkspaceDetail,
        "Ragged Conv1D placement failed to build a cuDNN convolution plan.",
        [&](uint64_t width) {
            // Input and output are viewed at the same width, which is why the run step must give
            // the output the input's width.
            views.emplace_back(state->input->paddedTensorForWidth(width), state->output->paddedTensorForWidth(width));
            return StampedEquation::buildConvolution(convolution, views.back().first, state->filter4d,
                                                     views.back().second, this->stream, gpu);
        },
        [&](size_t i, const std::shared_ptr<BuiltConvolution> &built) {
            // The workspace is captured by reference through the state and read only now, after
            // the preparation has reserved it. The stamped convolutions all share it, so it has to
            // cover the largest need.
            return std::make_shared<StampedConvolution>(convolution, built, views[i].first, state->filter4d,
                                                        views[i].second, this->stream, state->workspace);
        });
}

StampedRaggedConv1dCausal::~StampedRaggedConv1dCausal() = default;

// The input must already be configured for the current batch, since its plan supplies the width
// and active count. The stream must equal the one given at stamping, because the convolutions were
// built and stamped with it.
void StampedRaggedConv1dCausal::runOn(Stream &runStream) const {
    if (!runStream.isInitialized() || !(runStream == stream))
        throw std::runtime_error(
            "StampedRaggedConv1dCausal must execute on the same Stream used for stamping because Vexa assigns its "
            "operation-local cuDNN Frontend plan family to that stamping execution domain.");
    if (runStream.getGpuNum() != filter.getPlacement().getDeviceNum())
        throw std::runtime_error("Ragged causal Conv1D run stream does not match tensor placement.");
    const CompiledRaggedConv1dCausal &c = *compiled;
    // The sequence is shared and can be reconfigured between runs, so its plan is checked again
    // here although the constructor has validated the layout.
    const PaddedRaggedSequencePlan &in = state->input->getPlan();
    if (in.valueDataType != c.firstDType || in.offsetsDataType != c.offsetsDType || in.batchSize != c.batchSize ||
        in.maxTotalValues != c.maxActiveValues || in.maxValuesPerRow != c.maxValuesPerRow ||
        in.channels != c.inputChannels)
        throw std::runtime_error("Ragged Conv1D retained input plan does not match its compiled representation.");
    const uint64_t width = in.widthCapacity, active = in.activeValueCount;
    // An index into both the width family and the prepared plans, which were filled in the same
    // order. At width 0 the result is not used.
    const std::optional<size_t> index = raggedConv1dWidthIndex(state->widthFamily, width);
    if (width == 0) {
        if (active != 0)
            throw std::runtime_error("Ragged Conv1D retained width-0 input cannot contain active values.");
    } else {
        if (!index.has_value())
            throw std::runtime_error(
                "Ragged Conv1D retained input selected a width outside its placement-time capacity family.");
        // A necessary bound on the total, not a check of each row: 4 rows at width 16 hold at most
        // 64 values, so 65 active values are refused.
        if (raggedCheckedMul(in.batchSize, width, "retained padded B*W capacity") < active)
            throw std::runtime_error(
                "Ragged Conv1D retained input active population exceeds its selected padded width capacity.");
    }
    // The output is reconfigured before the width-0 return, so an empty batch also replaces the
    // plan left by the previous one.
    PaddedRaggedSequencePlan next = makeStructuralPaddedPlan(outputLayoutAtRun(c), width);
    next.activeValueCount = active;
    state->output->reconfigure(next);
    if (width == 0)
        return;
    // The index is present here: a nonzero width outside the family has already thrown, and width
    // 0 has returned.
    state->plans[*index]->runOn(runStream);
}

void StampedRaggedConv1dCausal::run() const {
    // runOn takes a mutable stream while the member is const in this method, so a local copy is
    // passed; it has to compare equal to the member for the stream check to pass.
    Stream own = stream;
    runOn(own);
}

uint32_t StampedRaggedConv1dCausal::gpuNum() const {
    return static_cast<uint32_t>(state->output->getValueStorage().getPlacement().getDeviceNum());
}

std::optional<uint64_t> StampedRaggedConv1dCausal::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    if (compiled == nullptr)
        return std::nullopt;
    return runtimeLogicalRaggedConv1dFlops(offsets, *compiled, "StampedRaggedConv1dCausal::runtimeLogicalFlopCount",
                                           numValidExamples);
}

std::optional<uint64_t> StampedRaggedConv1dCausal::runtimeLogicalByteCount(uint64_t numValidExamples) const noexcept {
    if (compiled == nullptr)
        return std::nullopt;
    const CompiledRaggedConv1dCausal &c = *compiled;
    // The types are given in the order input, filter, output. The false means that an empty batch
    // counts no filter traffic, in line with runOn, which launches no convolution at width 0.
    return runtimeLogicalRaggedConv1dBytes(offsets, c, {c.firstDType, c.secondDType, c.outputDType}, false,
                                           numValidExamples);
}

RaggedConv1dDiagnostic StampedRaggedConv1dCausal::diagnostic() const {
    // The first two byte figures come from the current plans, so they follow the latest
    // reconfiguration. The last is the combined size of the two storage tensors, whatever width is
    // selected.
    return raggedConv1dDiagnosticOf(*state, *state->input, state->input->getPlan().valueBytes,
                                    state->output->getPlan().valueBytes,
                                    paddedValueStorageBytes(*state->input) + paddedValueStorageBytes(*state->output));
}

}  // namespace VexaImplementation
