// The padded ragged causal conv1d gradient stages; see StampedRaggedConv1dCausalBackward.h.
#include "Utilities/Expression/StampedEquation/RaggedConvolution/StampedRaggedConv1dCausalBackward.h"
#include "Utilities/Expression/StampedEquation/RaggedConvolution/RaggedConv1dWidthPlanPreparation.h"

#include "Utilities/Expression/EquationCompiler/PaddedRaggedRepresentations.h"
#include "Utilities/Expression/Ragged/RaggedCheckedMul.h"
#include "Utilities/Expression/StampedEquation/Convolution/StampedConvolution.h"
#include "Utilities/Expression/StampedEquation/StampedEquation.h"
#include "Utilities/Expression/StampedEquation/StampedPaddedRaggedConversions.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"
#include "Utilities/TensorOperations/DeepLearning/CudnnConvolution/CudnnConvolutionSelection.h"

#include <stdexcept>
#include <utility>

namespace VexaImplementation {

namespace {

// Computes the two gradients of the ragged causal conv1d as 2-D cuDNN backward convolutions over
// padded images. Each constructor checks its tensors, layouts and stream, then prepares one plan
// per width of the family derived from maxValuesPerRow. A run does not choose a width: it reads
// the width and active count held by dY's current plan, finds that width in the family and
// launches the plan at the same index. The padded sequences are shared by pointer, so the stage
// that reconfigures dY for a batch must come first. Width 0 launches no convolution: backward data
// only passes the empty plan on to dX, and backward filter zeroes dW.
bool onGpu(const Tensor &tensor, int gpu) {
    return tensor.isInitialized() && tensor.getPlacement().getMemDevice() == TensorPlacement::MemDevices::GPU &&
           tensor.getPlacement().getDeviceNum() == gpu;
}

CompiledPaddedRaggedSequenceLayout layoutOf(DataType value, const CompiledRaggedConv1dCausalShape &c,
                                            uint64_t channels) {
    return {static_cast<uint32_t>(value), static_cast<uint32_t>(c.offsetsDType), c.batchSize, c.maxActiveValues,
            c.maxValuesPerRow, channels};
}

// Compares only the part of a plan that is fixed at compile time. The selected width and the
// active count are left out because they change with each batch and runOn checks them separately.
// The channel count is a parameter because X carries C_in channels per value and dY carries C_out.
bool planMatches(const PaddedRaggedSequencePlan &plan, DataType value, const CompiledRaggedConv1dCausalShape &c,
                 uint64_t channels) {
    return plan.valueDataType == value && plan.offsetsDataType == c.offsetsDType && plan.batchSize == c.batchSize &&
           plan.maxTotalValues == c.maxActiveValues && plan.maxValuesPerRow == c.maxValuesPerRow &&
           plan.channels == channels;
}

// The lhs and rhs types follow the stage's operand order: filter then dY for backward data, X then
// dY for backward filter. The geometry must be the forward one, or the gradient would belong to
// another convolution; R = 3 with d = 2 pads 4 columns on the left here too. `filterDims` is empty
// for backward data and the 4-D filter shape when the filter is what gets computed.
std::shared_ptr<CompiledConvolutionBackward> backwardConvolution(ExprOp op, const CompiledRaggedConv1dCausalShape &c,
                                                                 std::vector<uint64_t> filterDims) {
    auto convolution = std::make_shared<CompiledConvolutionBackward>();
    convolution->op = op;
    convolution->geometry = causalConv1dGeometry(c.kernelWidth, c.dilation, c.groups);
    convolution->lhsDType = c.firstDType;
    convolution->rhsDType = c.secondDType;
    convolution->outputDType = c.outputDType;
    convolution->computeDType = c.computeDType;
    convolution->fillDims = std::move(filterDims);
    return convolution;
}

}  // namespace

// Runs every check before building plans, so a mismatch between descriptor, tensors and stream
// surfaces here and not in the middle of a run.
StampedRaggedConv1dCausalBackwardData::StampedRaggedConv1dCausalBackwardData(
    std::shared_ptr<const CompiledRaggedConv1dCausalBackwardData> compiled, const Tensor &filter,
    std::shared_ptr<PaddedRaggedSequence> dY, const Tensor &offsets, std::shared_ptr<PaddedRaggedSequence> dX,
    const Stream &stream)
    : compiled(std::move(compiled)),
      filter(filter),
      offsets(offsets),
      stream(stream),
      state(std::make_shared<RaggedConv1dPaddedBackwardDataState>()) {
    // The parameter `compiled` was moved from in the initializer list and is null by now, so the
    // body has to read the member through `this->`.
    if (this->compiled == nullptr)
        throw std::runtime_error("StampedRaggedConv1dCausalBackwardData requires a compiled descriptor.");
    if (dY == nullptr || dX == nullptr)
        throw std::runtime_error("StampedRaggedConv1dCausalBackwardData requires padded dY and dX representations.");
    const CompiledRaggedConv1dCausalBackwardData &c = *this->compiled;
    if (this->filter.getDataType() != c.firstDType || this->offsets.getDataType() != c.offsetsDType)
        throw std::runtime_error("Ragged Conv1D backward-data tensor dtypes do not match the compiled descriptor.");
    if (!this->filter.isDenseContiguous() || !this->offsets.isDenseContiguous())
        throw std::runtime_error("Ragged Conv1D backward-data requires dense filter and offsets tensors.");
    // runOn copies dY's width and active count to dX without consulting the offsets again. That is
    // right only if one offsets tensor describes the rows of both sequences.
    if (!(dY->getRowOffsets() == this->offsets) || !(dX->getRowOffsets() == this->offsets))
        throw std::runtime_error("Ragged Conv1D backward-data dY and dX must share the exact canonical offsets tensor.");
    // The filter's device number is the reference for everything else. The filter itself still
    // goes through onGpu, because a device number alone does not show that the memory is on a GPU.
    // Value storage that is not initialized fails the same test, so both sequences need theirs
    // before stamping.
    const int gpu = this->filter.getPlacement().getDeviceNum();
    if (!onGpu(this->filter, gpu) || !onGpu(this->offsets, gpu) || !onGpu(dY->getValueStorage(), gpu) ||
        !onGpu(dX->getValueStorage(), gpu) || !this->stream.isInitialized() || this->stream.getGpuNum() != gpu)
        throw std::runtime_error(
            "Ragged Conv1D backward-data tensors and stamping stream must share one GPU placement.");
    // The layout names follow this stage's own data flow: its input is dY and its output is dX. In
    // the backward-filter stage the same two names stand for X and dY.
    validatePaddedLayoutMatches(*dY, c.inputLayout, "dgrad dY");
    validatePaddedLayoutMatches(*dX, c.outputLayout, "dgrad dX");
    // From here on the parameters are null, so the callbacks below reach the sequences through
    // `state`.
    state->dY = std::move(dY);
    state->dX = std::move(dX);
    state->widthFamily = makeRaggedConv1dWidthCapacities(c.maxValuesPerRow);
    if (state->widthFamily.empty())
        throw std::runtime_error("Ragged Conv1D dgrad requires a non-empty placement-time width family.");
    if (!isRaggedConv1dValueType(c.firstDType) || !isRaggedConv1dValueType(c.secondDType) ||
        !isRaggedConv1dValueType(c.outputDType))
        throw std::runtime_error(
            "Ragged Conv1D padded cuDNN dgrad currently supports FP16, BF16, and FP32 dtypes; no alternate backend is "
            "used.");
    // Zero groups must be ruled out first, since the remainders would divide by zero. Exact
    // division matters because C_in / G becomes a filter extent: C_in = 8, C_out = 12, G = 4 and R
    // = 3 give a filter of 12 x 2 x 1 x 3.
    if (c.groups == 0 || c.inputChannels % c.groups != 0 || c.outputChannels % c.groups != 0)
        throw std::runtime_error("Ragged Conv1D backward-data compiled descriptor has invalid grouped channel geometry.");
    // The added height axis has extent 1, so the element count and order stay those of the dense
    // C_out x C_in/G x R filter.
    state->filter4d = this->filter;
    state->filter4d.reshape({c.outputChannels, c.inputChannels / c.groups, 1, c.kernelWidth});
    state->convolution = backwardConvolution(ExprOp::CONV2D_BWD_DATA, c, {});

    // Preparation takes two callbacks because the workspace is shared: a width's need is known
    // only once its plan is built, while a runnable stage receives state->workspace when it is
    // constructed.
    prepareRaggedConv1dWidthPlans(
        *state, this->filter.getPlacement(), "ragged_conv1d_padded_cudnn_backward_data",
        "single max cuDNN workspace across placement-built padded-width dgrad plans",
        "Ragged Conv1D dgrad placement failed to build a cuDNN backward-data plan.",
        [&](uint64_t width) {
            // The operands come in the order filter, dY, dX, with the result last, matching the
            // lhs and rhs types set in backwardConvolution.
            return StampedEquation::buildConvolutionBackward(state->convolution, state->filter4d,
                                                             state->dY->paddedTensorForWidth(width),
                                                             state->dX->paddedTensorForWidth(width), this->stream, gpu);
        },
        [&](size_t i, const std::shared_ptr<BuiltConvolution> &built) {
            // The width is taken from the family at the plan's own index, so the padded views have
            // the shape that plan was built for. runOn relies on the same index pairing.
            const uint64_t width = state->widthFamily[i];
            return std::make_shared<StampedConvolutionBackward>(
                state->convolution, built, state->filter4d, state->dY->paddedTensorForWidth(width),
                state->dX->paddedTensorForWidth(width), this->stream, state->workspace);
        });
}

StampedRaggedConv1dCausalBackwardData::~StampedRaggedConv1dCausalBackwardData() = default;

// Though const, this changes dX's plan through the shared pointer. All batch checks come before
// that change, so a rejected batch leaves dX as it was.
void StampedRaggedConv1dCausalBackwardData::runOn(Stream &runStream) const {
    if (!runStream.isInitialized() || !(runStream == stream))
        throw std::runtime_error(
            "StampedRaggedConv1dCausalBackwardData must execute on the same Stream used for stamping because Vexa "
            "assigns its operation-local cuDNN Frontend plan family to that stamping execution domain.");
    if (runStream.getGpuNum() != filter.getPlacement().getDeviceNum())
        throw std::runtime_error("Ragged Conv1D dgrad run stream does not match tensor placement.");
    const CompiledRaggedConv1dCausalBackwardData &c = *compiled;
    const PaddedRaggedSequencePlan &dy = state->dY->getPlan();
    if (!planMatches(dy, c.secondDType, c, c.outputChannels))
        throw std::runtime_error("Ragged Conv1D dgrad retained dY plan does not match its compiled representation.");
    const uint64_t width = dy.widthCapacity, active = dy.activeValueCount;
    // The lookup result is not examined for width 0, because an empty batch needs no plan.
    const std::optional<size_t> index = raggedConv1dWidthIndex(state->widthFamily, width);
    if (width == 0) {
        if (active != 0)
            throw std::runtime_error("Ragged Conv1D dgrad width-0 dY cannot contain active values.");
    } else {
        if (!index.has_value())
            throw std::runtime_error("Ragged Conv1D dgrad retained dY selected W outside its placement-time family.");
        // The active values must fit in the padded grid: 4 rows at width 16 offer 64 places, so 70
        // active values are refused. The checked product reports an overflow of B * W, which could
        // otherwise wrap to a misleading capacity.
        if (raggedCheckedMul(dy.batchSize, width, "Ragged Conv1D backward-data padded dY B*W capacity") < active)
            throw std::runtime_error("Ragged Conv1D dgrad active dY population exceeds its selected padded width.");
    }
    // dX takes its dtype and channel layout from the descriptor, and its width and population from
    // dY. This happens for width 0 as well, so that a later reader of dX sees the empty batch and
    // not the width of the previous one.
    PaddedRaggedSequencePlan next = makeStructuralPaddedPlan(c.outputLayout, width);
    next.activeValueCount = active;
    state->dX->reconfigure(next);
    if (width == 0)
        return;
    // `index` holds a value here: width 0 has returned and a width outside the family has thrown.
    state->plans[*index]->runOn(runStream);
}

void StampedRaggedConv1dCausalBackwardData::run() const {
    // runOn takes a mutable Stream, while the member is const inside this method. The copy has to
    // compare equal to the member to pass runOn's stream check.
    Stream own = stream;
    runOn(own);
}

// Any of the stage's tensors would give the same answer, since the constructor requires a single
// GPU for all of them.
uint32_t StampedRaggedConv1dCausalBackwardData::gpuNum() const {
    return static_cast<uint32_t>(state->dX->getValueStorage().getPlacement().getDeviceNum());
}

std::optional<uint64_t> StampedRaggedConv1dCausalBackwardData::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    if (compiled == nullptr)
        return std::nullopt;
    // The count equals the forward stage's for the same batch: 100 active values with C_out = 12,
    // C_in = 8, G = 4 and R = 3 give 100 * 12 * 2 * 3 * 2 = 14400. Unlike the byte count, this
    // call may throw.
    return runtimeLogicalRaggedConv1dFlops(offsets, *compiled, "StampedRaggedConv1dCausalBackwardData::runtimeLogicalFlopCount", numValidExamples);
}

std::optional<uint64_t> StampedRaggedConv1dCausalBackwardData::runtimeLogicalByteCount(uint64_t numValidExamples) const noexcept {
    if (compiled == nullptr)
        return std::nullopt;
    const CompiledRaggedConv1dCausalBackwardData &c = *compiled;
    // The types are listed by role and not by operand order: dX has the C_in channels, then the
    // filter, then dY with the C_out channels. `false` fits runOn, which returns for an empty
    // batch before any plan reads the filter.
    return runtimeLogicalRaggedConv1dBytes(offsets, c, {c.outputDType, c.firstDType, c.secondDType}, false, numValidExamples);
}

RaggedConv1dDiagnostic StampedRaggedConv1dCausalBackwardData::diagnostic() const {
    // dY drives the width and active count. dX's byte figure comes from its own plan, so it
    // matches a new batch only after runOn has reconfigured dX.
    return raggedConv1dDiagnosticOf(*state, *state->dY, state->dY->getPlan().valueBytes,
                                    state->dX->getPlan().valueBytes,
                                    paddedValueStorageBytes(*state->dY) + paddedValueStorageBytes(*state->dX));
}

// Both padded sequences are inputs here and the dense dW is the output. The stage therefore never
// reconfigures a sequence; X and dY must already agree when it runs.
StampedRaggedConv1dCausalBackwardFilter::StampedRaggedConv1dCausalBackwardFilter(
    std::shared_ptr<const CompiledRaggedConv1dCausalBackwardFilter> compiled, std::shared_ptr<PaddedRaggedSequence> X,
    std::shared_ptr<PaddedRaggedSequence> dY, const Tensor &offsets, const Tensor &dW, const Stream &stream)
    : compiled(std::move(compiled)),
      offsets(offsets),
      dW(dW),
      stream(stream),
      state(std::make_shared<RaggedConv1dPaddedBackwardFilterState>()) {
    if (this->compiled == nullptr || X == nullptr || dY == nullptr)
        throw std::runtime_error("StampedRaggedConv1dCausalBackwardFilter requires compiled X and dY representations.");
    const CompiledRaggedConv1dCausalBackwardFilter &c = *this->compiled;
    // This has to come before `dims`, which divides by the group count.
    if (c.groups == 0 || c.inputChannels % c.groups != 0 || c.outputChannels % c.groups != 0)
        throw std::runtime_error(
            "Ragged Conv1D backward-filter compiled descriptor has invalid grouped channel geometry.");
    const std::vector<uint64_t> dims{c.outputChannels, c.inputChannels / c.groups, c.kernelWidth};
    // dW is checked in its 3-D form, for example {12, 2, 3} for C_out = 12, C_in = 8, G = 4 and R
    // = 3. The height axis is added only to the copy handed to the plans.
    if (this->dW.getDataType() != c.outputDType || this->dW.getDimensions() != dims ||
        this->offsets.getDataType() != c.offsetsDType)
        throw std::runtime_error("Ragged Conv1D backward-filter output/offset metadata does not match compiled descriptor.");
    if (!this->dW.isDenseContiguous() || !this->offsets.isDenseContiguous())
        throw std::runtime_error("Ragged Conv1D backward-filter requires dense dW and offsets tensors.");
    if (!(X->getRowOffsets() == this->offsets) || !(dY->getRowOffsets() == this->offsets))
        throw std::runtime_error("Ragged Conv1D backward-filter X and dY must share the exact canonical offsets tensor.");
    validatePaddedLayoutMatches(*X, c.inputLayout, "wgrad X");
    validatePaddedLayoutMatches(*dY, c.outputLayout, "wgrad dY");
    const int gpu = this->dW.getPlacement().getDeviceNum();
    if (!onGpu(this->dW, gpu) || !onGpu(X->getValueStorage(), gpu) || !onGpu(dY->getValueStorage(), gpu) ||
        !onGpu(this->offsets, gpu) || !this->stream.isInitialized() || this->stream.getGpuNum() != gpu)
        throw std::runtime_error(
            "Ragged Conv1D backward-filter tensors and stamping stream must share one GPU placement.");
    state->X = std::move(X);
    state->dY = std::move(dY);
    state->widthFamily = makeRaggedConv1dWidthCapacities(c.maxValuesPerRow);
    if (state->widthFamily.empty())
        throw std::runtime_error("Ragged Conv1D wgrad requires a non-empty width family.");
    if (!isRaggedConv1dValueType(c.firstDType) || !isRaggedConv1dValueType(c.secondDType) ||
        !isRaggedConv1dValueType(c.outputDType))
        throw std::runtime_error(
            "Ragged Conv1D padded cuDNN wgrad currently supports FP16, BF16, and FP32 dtypes; no alternate backend is "
            "used.");
    const std::vector<uint64_t> filterDims{c.outputChannels, c.inputChannels / c.groups, 1, c.kernelWidth};
    // The filter shape is passed along because the filter is the result here, whereas backward
    // data leaves it empty.
    state->convolution = backwardConvolution(ExprOp::CONV2D_BWD_FILTER, c, filterDims);
    // The plans write their result through this 4-D tensor, so it must refer to dW's own storage;
    // the member keeps its 3-D shape.
    Tensor dW4d = this->dW;
    dW4d.reshape(filterDims);
    // The callbacks capture the locals dW4d and gpu by reference, so they may be called only while
    // this constructor is running.
    prepareRaggedConv1dWidthPlans(
        *state, this->dW.getPlacement(), "ragged_conv1d_padded_cudnn_backward_filter",
        "single max cuDNN workspace across placement-built padded-width wgrad plans",
        "Ragged Conv1D wgrad placement failed to build a cuDNN backward-filter plan.",
        [&](uint64_t width) {
            return StampedEquation::buildConvolutionBackward(state->convolution, state->X->paddedTensorForWidth(width),
                                                             state->dY->paddedTensorForWidth(width), dW4d,
                                                             this->stream, gpu);
        },
        [&](size_t i, const std::shared_ptr<BuiltConvolution> &built) {
            const uint64_t width = state->widthFamily[i];
            return std::make_shared<StampedConvolutionBackward>(
                state->convolution, built, state->X->paddedTensorForWidth(width),
                state->dY->paddedTensorForWidth(width), dW4d, this->stream, state->workspace);
        });
}

StampedRaggedConv1dCausalBackwardFilter::~StampedRaggedConv1dCausalBackwardFilter() = default;

void StampedRaggedConv1dCausalBackwardFilter::runOn(Stream &runStream) const {
    if (!runStream.isInitialized() || !(runStream == stream))
        throw std::runtime_error(
            "StampedRaggedConv1dCausalBackwardFilter must execute on the same Stream used for stamping because Vexa "
            "assigns its operation-local cuDNN Frontend plan family to that stamping execution domain.");
    const CompiledRaggedConv1dCausalBackwardFilter &c = *compiled;
    const PaddedRaggedSequencePlan &x = state->X->getPlan();
    const PaddedRaggedSequencePlan &dy = state->dY->getPlan();
    // X and dY differ only in value type and channel count; batch size, limits and offsets type
    // must be the same for both.
    if (!planMatches(x, c.firstDType, c, c.inputChannels) || !planMatches(dy, c.secondDType, c, c.outputChannels))
        throw std::runtime_error("Ragged Conv1D wgrad retained X/dY plans do not match the compiled representation.");
    // Each plan was built with X and dY at one common width. With X at width 32 and dY at 16, no
    // single plan would fit both, and unequal active counts would mean the two hold different
    // batches.
    if (x.widthCapacity != dy.widthCapacity || x.activeValueCount != dy.activeValueCount)
        throw std::runtime_error("Ragged Conv1D wgrad retained X and dY must share selected W and active population.");
    const uint64_t width = dy.widthCapacity, active = dy.activeValueCount;
    if (width == 0) {
        if (active != 0)
            throw std::runtime_error("Ragged Conv1D wgrad width-0 inputs cannot contain active values.");
        // The filter gradient of an empty batch is zero.
        Tensor gradient = dW;
        // dW is an output, so leaving it alone would keep the gradient of an earlier batch. The
        // fill is queued on the run stream, which keeps it in order with the other work there. The
        // local copy is needed because the member is const in this method.
        gradient.memsetAsync(runStream, 0);
        return;
    }
    const std::optional<size_t> index = raggedConv1dWidthIndex(state->widthFamily, width);
    if (!index.has_value())
        throw std::runtime_error("Ragged Conv1D wgrad selected W outside its placement-time family.");
    // The same capacity rule as in backward data; one check covers X too, since width, batch size
    // and active count were found equal above.
    if (raggedCheckedMul(dy.batchSize, width, "Ragged Conv1D backward-filter padded B*W capacity") < active)
        throw std::runtime_error("Ragged Conv1D wgrad active population exceeds its selected padded width.");
    state->plans[*index]->runOn(runStream);
}

void StampedRaggedConv1dCausalBackwardFilter::run() const {
    Stream own = stream;
    runOn(own);
}

uint32_t StampedRaggedConv1dCausalBackwardFilter::gpuNum() const {
    // dW's device stands for the whole stage, as the constructor tied every tensor to it.
    return static_cast<uint32_t>(dW.getPlacement().getDeviceNum());
}

std::optional<uint64_t> StampedRaggedConv1dCausalBackwardFilter::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    if (compiled == nullptr)
        return std::nullopt;
    return runtimeLogicalRaggedConv1dFlops(offsets, *compiled, "StampedRaggedConv1dCausalBackwardFilter::runtimeLogicalFlopCount", numValidExamples);
}

std::optional<uint64_t> StampedRaggedConv1dCausalBackwardFilter::runtimeLogicalByteCount(uint64_t numValidExamples) const noexcept {
    if (compiled == nullptr)
        return std::nullopt;
    const CompiledRaggedConv1dCausalBackwardFilter &c = *compiled;
    // By role, X has the C_in channels, dW is the filter and dY has the C_out channels. `true`
    // reflects that an empty batch still writes dW: a 12 x 2 x 3 gradient in FP32 counts 72 * 4 =
    // 288 bytes.
    return runtimeLogicalRaggedConv1dBytes(offsets, c, {c.firstDType, c.outputDType, c.secondDType}, true, numValidExamples);
}

RaggedConv1dDiagnostic StampedRaggedConv1dCausalBackwardFilter::diagnostic() const {
    // Both padded operands are inputs, so their bytes are added together. The padded output is 0
    // because dW is dense, and dW's storage is not part of the reserved figure either.
    return raggedConv1dDiagnosticOf(*state, *state->dY, state->dY->getPlan().valueBytes + state->X->getPlan().valueBytes,
                                    0, paddedValueStorageBytes(*state->X) + paddedValueStorageBytes(*state->dY));
}

}  // namespace VexaImplementation
