// The reduce-min/max backward stage; see StampedReduceMinMaxBackward.h.
#include "Utilities/Expression/StampedEquation/StampedReduceMinMaxBackward.h"

#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/StampedEquation/ReductionBuilder.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"
#include "Utilities/TensorOperations/Cub/CubArgReduction.h"
#include "Utilities/TensorOperations/Cub/CubSegmentedArgReduction.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Sends the gradient of a min or max back to the elements that won it. The constructor called
// fixes the form: the plan-based one sets up an arg reduction plus a scatter plan, the
// offsets-based one a segmented arg reduction plus trailingExtent, and the segmented flag tells
// the later calls which set is filled. Tensor shapes and types are checked while stamping, so
// runOn just enqueues three steps on one stream, whose order makes each step see the result of the
// one before. The runtime counts read the row partition of the segmented form and are absent for
// the dense form.
#define VEXA_BACKWARD_CHECK(condition)                                                                  \
    do {                                                                                                \
        if (!(condition)) [[unlikely]]                                                                  \
            VexaError::throwFailedCheck(#condition, __FILE__, __LINE__, "StampedReduceMinMaxBackward"); \
    } while (false)

}  // namespace

// The plan is moved into the member before the body runs, so the body reads built_reduction and
// the parameter must not be used again. The offsets stay default-constructed and segmented stays
// false in this form.
StampedReduceMinMaxBackward::StampedReduceMinMaxBackward(std::shared_ptr<BuiltReduction> built, const Tensor &input,
                                                         const Tensor &grad, const Tensor &output,
                                                         const Tensor &winners, const Stream &stream)
    : built_reduction(std::move(built)), input(input), grad(grad), output(output), winners(winners), stream(stream) {
    // The null test has to come first because the other conditions dereference the plan. Passing
    // them also makes the later uses of arg_op and geometry valid.
    if (built_reduction == nullptr || built_reduction->key.result_kind != ReductionResultKind::Arg ||
        !built_reduction->arg_op.has_value() || !built_reduction->geometry.has_value())
        throw std::runtime_error("StampedReduceMinMaxBackward requires an index-producing reduction plan.");
    // runOn hands the winners to the dense scatter as a uint32_t pointer without a type argument,
    // so another index type would be misread there.
    if (winners.getDataType() != DataType::UINT32)
        throw std::runtime_error("StampedReduceMinMaxBackward requires UINT32 local winner indices.");
    std::vector<uint32_t> axes;
    // The plan stores 64-bit axes while the arg reduction takes 32-bit ones. Without the check an
    // axis of 2^32 would be narrowed to 0 and a different axis would be reduced.
    for (const uint64_t axis : built_reduction->key.reduction_axes) {
        VEXA_BACKWARD_CHECK(axis <= UINT32_MAX);
        axes.push_back(static_cast<uint32_t>(axis));
    }
    // The scatter needs positions and no extreme values, so value output is switched off and stamp
    // receives nullopt in the value slot. The index type matches the winners check above.
    CubArgReductionOutputOptions options;
    options.produce_value = false;
    options.produce_index = true;
    options.index_dtype = DataType::UINT32;
    const CubArgReduction reduction(*built_reduction->arg_op, axes, options);
    cub_arg_reduction = reduction.stamp(input, std::nullopt, winners, stream);
    // Stamping works out a geometry from the actual input. Its path has to agree with the one
    // recorded in the plan, otherwise plan and tensor describe different reductions.
    VEXA_BACKWARD_CHECK(cub_arg_reduction->getGeometry().path == built_reduction->geometry->path);
    // Winners are positions inside a reduction group, so the scatter needs the input shape and the
    // axes to turn them into input positions. That plan is prepared once here and reused by each
    // run.
    scatterPlan = prepareReduceMinMaxBackwardScatter(input.getDimensions(), built_reduction->key.reduction_axes,
                                                     built_reduction->key.squeeze_axes, input.getPlacement(), stream);
}

// Takes all its facts from the tensors, since there is no built plan in this form and
// built_reduction stays null. For example, input [6, 4] with offsets [3] means two rows, so grad
// and winners must be [2, 4] and output [6, 4].
StampedReduceMinMaxBackward::StampedReduceMinMaxBackward(CubArgReductionOp op, const Tensor &input, const Tensor &grad,
                                                         const Tensor &output, const Tensor &winners,
                                                         const Tensor &offsets, const Stream &stream)
    : input(input), grad(grad), output(output), winners(winners), offsets(offsets), segmented(true), stream(stream) {
    if (grad.getPlacement() != input.getPlacement() || output.getPlacement() != input.getPlacement() ||
        input.getPlacement().getMemDevice() != TensorPlacement::MemDevices::GPU)
        throw std::runtime_error("Segmented reduce-min/max backward tensors must share one GPU placement.");
    if (input.getPlacement().getDeviceNum() != stream.getGpuNum())
        throw std::runtime_error("Segmented reduce-min/max backward must be stamped on the input tensor's GPU.");
    if (output.getDataType() != grad.getDataType())
        throw std::runtime_error("Segmented reduce-min/max backward output dtype must match upstream gradient dtype.");
    const std::vector<uint64_t> inputDims = input.getDimensions(), gradDims = grad.getDimensions(),
                                offsetDims = offsets.getDimensions();
    if (inputDims.empty() || gradDims.empty() || offsetDims.size() != 1)
        throw std::runtime_error(
            "Segmented reduce-min/max backward requires input [N,D...], grad [B,D...], and rank-1 offsets tensors.");
    // B rows need B + 1 offsets. The test for zero keeps the unsigned subtraction from wrapping to
    // a huge batch; offsets with no entry or a single entry both give batch 0, which the next
    // check rejects.
    const uint64_t batch = offsetDims.front() == 0 ? 0 : offsetDims.front() - 1;
    if (batch == 0 || inputDims.front() == 0 || gradDims.front() != batch)
        throw std::runtime_error("Segmented reduce-min/max backward received inconsistent batch dimensions.");
    if (output.getDimensions() != inputDims)
        throw std::runtime_error("Segmented reduce-min/max backward output dimensions must match packed input dimensions.");
    // Both divisors are known to be non-zero by now, because the batch check above has rejected
    // zero leading dimensions.
    if (input.getTotalNumElements() % inputDims.front() != 0 || grad.getTotalNumElements() % batch != 0)
        throw std::runtime_error(
            "Segmented reduce-min/max backward tensor extents are not divisible by their leading dimensions.");
    // The number of elements in one packed value: input [6, 4] gives 24 / 6 = 4 and grad [2, 4]
    // gives 8 / 2 = 4. Only the products of the trailing dimensions are compared, so input [6, 2,
    // 3] with grad [2, 6] also passes, as 6 equals 6.
    trailingExtent = input.getTotalNumElements() / inputDims.front();
    if (trailingExtent == 0 || trailingExtent != grad.getTotalNumElements() / batch)
        throw std::runtime_error(
            "Segmented reduce-min/max backward input and upstream gradient trailing extents must match.");
    // There is one winner per upstream gradient element, hence the shape equality. Either index
    // width is accepted because the segmented scatter is told the type at run time.
    if (winners.uninitialized() || (winners.getDataType() != DataType::UINT32 && winners.getDataType() != DataType::UINT64) ||
        winners.getPlacement() != input.getPlacement() || winners.getDimensions() != gradDims)
        throw std::runtime_error(
            "Segmented reduce-min/max backward requires UINT32/UINT64 winner indices shaped like the upstream gradient.");
    if (op != CubArgReductionOp::ArgMin && op != CubArgReductionOp::ArgMax)
        throw std::runtime_error("Unsupported CUB arg reduction operation.");
    // The index type is taken from the winners tensor, so the reduction writes the same width that
    // the scatter later reads.
    const CubSegmentedArgReduction reduction(op, winners.getDataType());
    cub_segmented_arg_reduction = reduction.stampRuntimeOffsets(input, winners, offsets, stream);
}

// Winners are written first, then the output is cleared, then the gradient is scattered. All work
// goes to the stream passed in, and reordering the steps would scatter with stale winners or erase
// the scattered gradient.
void StampedReduceMinMaxBackward::runOn(Stream &runStream) {
    if (!segmented) {
        VEXA_BACKWARD_CHECK(cub_arg_reduction != nullptr);
        cub_arg_reduction->runOn(runStream);
        // Elements that did not win must have gradient zero, and the scatter addresses winners
        // alone, so values left by an earlier run would otherwise survive.
        output.memsetAsync(runStream, 0);
        launchReduceMinMaxBackwardScatter(grad.getMemPtr<void>(), winners.getMemPtr<uint32_t>(),
                                          output.getMemPtr<void>(), scatterPlan, grad.getDataType(),
                                          output.getDataType(), runStream.getStream());
        return;
    }
    VEXA_BACKWARD_CHECK(cub_segmented_arg_reduction != nullptr);
    cub_segmented_arg_reduction->runOn(runStream);
    // Cannot wrap, since the constructor rejects offsets with fewer than two entries.
    const uint64_t batch = offsets.getDimensions().front() - 1;
    // Unlike the dense memset over the whole output, this call also receives the offsets and the
    // trailing extent, which relate the rows to output elements.
    launchSegmentedReduceMinMaxBackwardActivePrefixZero(offsets.getMemPtr<void>(), offsets.getDataType(), batch,
                                                        output.getMemPtr<void>(), output.getTotalNumElements(),
                                                        trailingExtent, output.getDataType(), runStream.getStream());
    // Winners are already flat input positions here, so no scatter plan is involved. The gradient
    // and output element counts are passed in its place.
    launchSegmentedReduceMinMaxBackwardScatter(grad.getMemPtr<void>(), winners.getMemPtr<void>(), winners.getDataType(),
                                               output.getMemPtr<void>(), grad.getTotalNumElements(),
                                               output.getTotalNumElements(), grad.getDataType(), output.getDataType(),
                                               runStream.getStream());
}

// Works on a local copy because runOn takes a mutable reference, which keeps the stored stream out
// of its reach.
void StampedReduceMinMaxBackward::run() {
    Stream own = stream;
    runOn(own);
}

uint32_t StampedReduceMinMaxBackward::gpuNum() const { return static_cast<uint32_t>(input.getPlacement().getDeviceNum()); }

// Counts the input elements in the active rows. With offsets [0, 2, 5], one valid example and a
// trailing extent of 4, two values are active and the result is 8. Absence means the count is
// unknown, which callers must keep apart from zero.
std::optional<uint64_t> StampedReduceMinMaxBackward::activeElements(uint64_t numValidExamples) const {
    if (!segmented)
        return std::nullopt;
    const std::vector<uint64_t> inputDims = input.getDimensions(), offsetDims = offsets.getDimensions();
    if (inputDims.empty() || offsetDims.size() != 1 || offsetDims.front() < 2)
        return std::nullopt;
    const std::optional<uint64_t> active =
        runtimeRaggedActiveValueCount(offsets, offsetDims.front() - 1, inputDims.front(), numValidExamples);
    if (!active.has_value())
        return std::nullopt;
    return raggedFlopCheckedMul(*active, trailingExtent, "StampedReduceMinMaxBackward");
}

// Charges two operations per active element, so 8 active elements give 16. An exception from the
// checked multiplication reaches the caller, whereas the byte count turns it into an absent
// result.
std::optional<uint64_t> StampedReduceMinMaxBackward::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    const std::optional<uint64_t> elements = activeElements(numValidExamples);
    if (!elements.has_value())
        return std::nullopt;
    return raggedFlopCheckedMul(*elements, 2, "StampedReduceMinMaxBackward");
}

// Adds the active input, the gradient of the active rows and the active output; winners and
// offsets are not charged. With 4-byte types, 8 active elements and one active row of 4 gradient
// elements, that is 32 + 16 + 32 = 80 bytes.
std::optional<uint64_t> StampedReduceMinMaxBackward::runtimeLogicalByteCount(uint64_t numValidExamples) const {
    try {
        const std::optional<uint64_t> elements = activeElements(numValidExamples);
        // Passes on both an absent count and a zero count. If no value is active the result is 0,
        // and the gradient rows are not charged either.
        if (!elements.has_value() || *elements == 0)
            return elements;
        const uint64_t rows = offsets.getDimensions().front() - 1;
        // Zero valid examples stands for the whole batch, not for an empty one. The rows divisor
        // below is at least 1, because activeElements gave a count only for two or more offsets.
        const uint64_t activeRows = numValidExamples == 0 ? rows : numValidExamples;
        if (activeRows > rows || grad.getTotalNumElements() % rows != 0)
            return std::nullopt;
        uint64_t bytes = logicalTensorBytesForElements(*elements, input.getDataType(),
                                                       "StampedReduceMinMaxBackward::runtimeLogicalByteCount input");
        const uint64_t gradElements =
            raggedFlopCheckedMul(activeRows, grad.getTotalNumElements() / rows,
                                 "StampedReduceMinMaxBackward::runtimeLogicalByteCount grad elements");
        bytes = raggedFlopCheckedAdd(
            bytes,
            logicalTensorBytesForElements(gradElements, grad.getDataType(),
                                          "StampedReduceMinMaxBackward::runtimeLogicalByteCount grad"),
            "StampedReduceMinMaxBackward::runtimeLogicalByteCount");
        return raggedFlopCheckedAdd(
            bytes,
            logicalTensorBytesForElements(*elements, output.getDataType(),
                                          "StampedReduceMinMaxBackward::runtimeLogicalByteCount output"),
            "StampedReduceMinMaxBackward::runtimeLogicalByteCount");
    } catch (...) {
        // Overflow in the checked arithmetic or a failing size lookup ends here, so a caller sees
        // an unknown count and no exception.
        return std::nullopt;
    }
}

}  // namespace VexaImplementation
