// The value-reduction, arg-min/max and offset-segmented reduction stages.
#include "Utilities/Expression/StampedEquation/StampedReductionStages.h"

#include "DeepLearning/Implementation/Tensor/RowPartitionRuntime.h"
#include "DeepLearning/Implementation/Tensor/VexaError.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/StampedEquation/ReductionBuilder.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"
#include "Utilities/TensorOperations/Cub/CubArgReduction.h"
#include "Utilities/TensorOperations/Cub/CubReduction.h"
#include "Utilities/TensorOperations/Cub/CubReductionTensorChecks.h"
#include "Utilities/TensorOperations/Cub/CubSegmentedReduction.h"
#include "Utilities/TensorOperations/Cub/StampedCubReduction.h"

#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Reduces tensors on the GPU in three ways: to values over axes, to winner indices over axes, and
// to one value per ragged row. Constructors do the validation and keep a stamped primitive, so
// runOn mainly enqueues it and run does the same on a copy of the stamping stream. The ragged
// stage also keeps its input and offsets, because its work counts depend on the row partition that
// is published at run time. Those counts go through activeWork, and a mean additionally walks the
// published offsets to find its non-empty rows.
#define VEXA_STAGE_CHECK(condition, function)                                       \
    do {                                                                            \
        if (!(condition)) [[unlikely]]                                              \
            VexaError::throwFailedCheck(#condition, __FILE__, __LINE__, function); \
    } while (false)

// Converts the plan's 64-bit axes to the 32-bit ones the CUB wrappers take. An axis of 2^32 would
// become 0 if cast unchecked. The function argument goes into the failure message, so a failed
// check names the calling stage and not this helper.
std::vector<uint32_t> narrowStageAxes(const std::vector<uint64_t> &axes, const char *function) {
    std::vector<uint32_t> narrowed;
    narrowed.reserve(axes.size());
    for (const uint64_t axis : axes) {
        VEXA_STAGE_CHECK(axis <= UINT32_MAX, function);
        narrowed.push_back(static_cast<uint32_t>(axis));
    }
    return narrowed;
}

uint32_t gpuOf(const Tensor &tensor) { return static_cast<uint32_t>(tensor.getPlacement().getDeviceNum()); }

}  // namespace

// Treats a disagreement between plan and tensors as a failed internal check, where the other two
// stages throw std::runtime_error for an unusable plan. The input is handed to the stamped
// reduction and not kept as a member.
StampedReduction::StampedReduction(std::shared_ptr<BuiltReduction> built, const Tensor &input, const Tensor &output,
                                   const Stream &stream)
    : built_reduction(std::move(built)), output(output), stream(stream) {
    // Must precede the other checks, which all dereference the plan. The checks on value_op and
    // geometry likewise protect their uses further down.
    VEXA_STAGE_CHECK(built_reduction != nullptr, "StampedReduction");
    VEXA_STAGE_CHECK(built_reduction->key.result_kind == ReductionResultKind::Value, "StampedReduction");
    VEXA_STAGE_CHECK(built_reduction->value_op.has_value(), "StampedReduction");
    VEXA_STAGE_CHECK(built_reduction->geometry.has_value(), "StampedReduction");
    VEXA_STAGE_CHECK(input.getDataType() == built_reduction->key.input_dtype, "StampedReduction");
    VEXA_STAGE_CHECK(output.getDataType() == built_reduction->key.output_dtype, "StampedReduction");
    const std::vector<uint32_t> axes = narrowStageAxes(built_reduction->key.reduction_axes, "StampedReduction");
    // The reduction is created for the output's type, which the check above has tied to the plan.
    const CubReduction reduction(*built_reduction->value_op, axes, output.getDataType(), 1.0f);
    cub_reduction = reduction.stamp(input, output, stream);
    // The path is chosen again while stamping from the real input, so it is compared with the
    // plan's to catch a plan built for another layout.
    VEXA_STAGE_CHECK(cub_reduction->getGeometry().path == built_reduction->geometry->path, "StampedReduction");
}

void StampedReduction::runOn(Stream &runStream) const {
    VEXA_STAGE_CHECK(cub_reduction != nullptr, "runOn");
    // Passes back the scale held by the stamped reduction, so a run uses the scale fixed at
    // stamping.
    cub_reduction->runOn(runStream, cub_reduction->getOutputScale());
}

// The copy gives runOn the mutable stream it asks for, which the member cannot provide inside a
// const method.
void StampedReduction::run() const {
    Stream own = stream;
    runOn(own);
}

uint32_t StampedReduction::gpuNum() const { return gpuOf(output); }

// Reads the plan through the member, as the parameter has been moved from. The order of the
// conditions matters: the null test guards the accesses to key, arg_op and geometry.
StampedArgMinMax::StampedArgMinMax(std::shared_ptr<BuiltReduction> built, const Tensor &input, const Tensor &output,
                                   const Stream &stream)
    : built_reduction(std::move(built)), output(output), stream(stream) {
    if (built_reduction == nullptr || built_reduction->key.result_kind != ReductionResultKind::Arg ||
        !built_reduction->arg_op.has_value() || !built_reduction->geometry.has_value())
        throw std::runtime_error("StampedArgMinMax requires an index-producing reduction plan.");
    const std::vector<uint32_t> axes = narrowStageAxes(built_reduction->key.reduction_axes, "StampedArgMinMax");
    // Only indices are requested, so stamp gets nullopt for the value tensor and the stage's
    // output in the index slot. The index width follows that output and is not compared with the
    // plan here.
    CubArgReductionOutputOptions options;
    options.produce_value = false;
    options.produce_index = true;
    options.index_dtype = output.getDataType();
    const CubArgReduction reduction(*built_reduction->arg_op, axes, options);
    cub_arg_reduction = reduction.stamp(input, std::nullopt, output, stream);
    VEXA_STAGE_CHECK(cub_arg_reduction->getGeometry().path == built_reduction->geometry->path, "StampedArgMinMax");
}

void StampedArgMinMax::runOn(Stream &runStream) const {
    VEXA_STAGE_CHECK(cub_arg_reduction != nullptr, "runOn");
    cub_arg_reduction->runOn(runStream);
}

void StampedArgMinMax::run() const {
    Stream own = stream;
    runOn(own);
}

uint32_t StampedArgMinMax::gpuNum() const { return gpuOf(output); }

// Checks the tensors against the compiled descriptor before anything is stamped. The descriptor
// stays in use after construction, since the work counts read its op and its elements per value.
StampedSegmentedReduction::StampedSegmentedReduction(std::shared_ptr<CompiledSegmentedReduction> compiledPlan,
                                                     const Tensor &input, const Tensor &output, const Tensor &offsets,
                                                     const Stream &stream)
    : compiled(std::move(compiledPlan)), input(input), offsets(offsets), output(output), stream(stream) {
    if (compiled == nullptr)
        throw std::runtime_error("StampedSegmentedReduction requires a compiled segmented reduction descriptor.");
    if (input.getDataType() != compiled->valuesDType || output.getDataType() != compiled->outputDType ||
        offsets.getDataType() != compiled->offsetsDType)
        throw std::runtime_error("Segmented-reduction tensor dtypes do not match the compiled descriptor.");
    // Left unset on purpose until the switch: each accepted case assigns it and the default
    // throws, so it has a value when the reduction is built.
    CubReductionOp op;
    switch (compiled->op) {
        case ExprOp::SEGMENTED_REDUCE_SUM:
            op = CubReductionOp::Sum;
            break;
        case ExprOp::SEGMENTED_REDUCE_MIN:
            op = CubReductionOp::Min;
            break;
        case ExprOp::SEGMENTED_REDUCE_MAX:
            op = CubReductionOp::Max;
            break;
        case ExprOp::SEGMENTED_REDUCE_MEAN:
            op = CubReductionOp::Mean;
            // Registration is limited to the mean because its operation count alone depends on how
            // many rows are non-empty, which runtimeLogicalFlopCount later asks of the same
            // offsets.
            RowPartitionRuntime::registerLogicalWorkNonEmptyRowCount(offsets);
            break;
        default:
            throw std::runtime_error("Unsupported segmented-reduction op.");
    }
    // The zero test comes before the modulo and the division that use the leading dimension. Input
    // [6, 4] has 24 elements, so each value has 24 / 6 = 4, and the descriptor must say 4 as well.
    const std::vector<uint64_t> dims = input.getDimensions();
    if (dims.empty() || dims.front() == 0 || input.getTotalNumElements() % dims.front() != 0 ||
        input.getTotalNumElements() / dims.front() != compiled->elementsPerValue)
        throw std::runtime_error("Segmented-reduction elements-per-value metadata does not match the input tensor shape.");
    CubReductionChecks::requireSupportedFloatingStorageDType(output.getDataType(), "segmented output");
    const CubSegmentedReduction reduction(op, output.getDataType());
    cub_segmented_reduction = reduction.stampRuntimeOffsets(input, output, offsets, stream);
}

void StampedSegmentedReduction::runOn(Stream &runStream) const {
    VEXA_STAGE_CHECK(cub_segmented_reduction != nullptr, "runOn");
    // The stream may differ from the one used for stamping, so it is checked against the input
    // before any work is enqueued.
    CubReduction::requireCompatibleStream(input, runStream);
    cub_segmented_reduction->runOn(runStream);
}

void StampedSegmentedReduction::run() const {
    Stream own = stream;
    runOn(own);
}

uint32_t StampedSegmentedReduction::gpuNum() const { return gpuOf(input); }

// Resolves the row and value counts that both work counts start from. Offsets with four entries
// describe three rows; two valid examples then give two active rows, while zero stands for all
// three. An unknown partition or a request beyond the row count gives an absent result.
std::optional<StampedSegmentedReduction::ActiveWork> StampedSegmentedReduction::activeWork(
    uint64_t numValidExamples) const {
    const std::vector<uint64_t> offsetDims = offsets.getDimensions();
    const std::vector<uint64_t> inputDims = input.getDimensions();
    // At least two offsets are needed for one row, which also keeps the subtraction below from
    // wrapping.
    if (offsetDims.size() != 1 || offsetDims.front() < 2 || inputDims.empty())
        return std::nullopt;
    const uint64_t rows = offsetDims.front() - 1;
    if (numValidExamples != 0 && numValidExamples > rows)
        return std::nullopt;
    const std::optional<uint64_t> active =
        runtimeRaggedActiveValueCount(offsets, rows, inputDims.front(), numValidExamples);
    if (!active.has_value())
        return std::nullopt;
    return ActiveWork{rows, numValidExamples == 0 ? rows : numValidExamples, *active};
}

// Charges one operation per active input element, and for a mean one division per output element
// of each non-empty row. With offsets [0, 2, 2, 5] and 4 elements per value, a sum gives 5 * 4 =
// 20 and a mean adds 2 * 4 for 28. Overflow is thrown to the caller here.
std::optional<uint64_t> StampedSegmentedReduction::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    const std::optional<ActiveWork> work = activeWork(numValidExamples);
    if (!work.has_value())
        return std::nullopt;
    uint64_t flops = raggedFlopCheckedMul(work->activeValues, compiled->elementsPerValue, "StampedSegmentedReduction");
    if (compiled->op == ExprOp::SEGMENTED_REDUCE_MEAN) {
        // Without the published offsets the divisions cannot be counted, so the whole result is
        // absent; returning the sum part alone would understate the work.
        const std::optional<uint64_t> nonEmpty = publishedNonEmptyRowCount(offsets, work->activeRows);
        if (!nonEmpty.has_value() || *nonEmpty > work->activeRows)
            return std::nullopt;
        flops = raggedFlopCheckedAdd(
            flops, raggedFlopCheckedMul(*nonEmpty, compiled->elementsPerValue, "StampedSegmentedReduction mean"),
            "StampedSegmentedReduction mean");
    }
    return flops;
}

// Output is charged for every active row, including empty ones, unlike the mean's divisions. For
// offsets [0, 2, 2, 5], 4 elements per value and 4-byte types, input is 20 * 4 = 80 bytes and
// output 12 * 4 = 48, together 128.
std::optional<uint64_t> StampedSegmentedReduction::runtimeLogicalByteCount(uint64_t numValidExamples) const {
    try {
        const std::optional<ActiveWork> work = activeWork(numValidExamples);
        if (!work.has_value())
            return std::nullopt;
        const uint64_t inputBytes = logicalTensorBytesForElements(
            raggedFlopCheckedMul(work->activeValues, compiled->elementsPerValue,
                                 "StampedSegmentedReduction::runtimeLogicalByteCount input elements"),
            input.getDataType(), "StampedSegmentedReduction::runtimeLogicalByteCount input");
        const uint64_t outputBytes = logicalTensorBytesForElements(
            raggedFlopCheckedMul(work->activeRows, compiled->elementsPerValue,
                                 "StampedSegmentedReduction::runtimeLogicalByteCount output elements"),
            output.getDataType(), "StampedSegmentedReduction::runtimeLogicalByteCount output");
        return raggedFlopCheckedAdd(inputBytes, outputBytes, "StampedSegmentedReduction::runtimeLogicalByteCount");
    } catch (...) {
        // Also covers overflow from the checked helpers, so this count differs from the flop count
        // in not throwing.
        return std::nullopt;
    }
}

// Walks neighbouring offsets and counts the increases: [0, 2, 2, 5] rises at rows 1 and 3, so the
// result is 2. It reads rows + 1 offsets, and one that is unavailable makes the whole answer
// absent, not a partial count. For zero rows the result is 0, provided offset 0 is published.
std::optional<uint64_t> publishedNonEmptyRowCount(const Tensor &carrier, uint64_t rows) noexcept {
    try {
        std::optional<uint64_t> previous = RowPartitionRuntime::getPublishedHostOffsetIfAvailable(carrier, 0);
        if (!previous.has_value())
            return std::nullopt;
        uint64_t nonEmpty = 0;
        for (uint64_t row = 1; row <= rows; ++row) {
            const std::optional<uint64_t> next = RowPartitionRuntime::getPublishedHostOffsetIfAvailable(carrier, row);
            if (!next.has_value())
                return std::nullopt;
            // Equal neighbours mean an empty row, hence the strict comparison.
            if (*next > *previous)
                ++nonEmpty;
            previous = next;
        }
        return nonEmpty;
    } catch (...) {
        // The function is noexcept, so an exception leaving it would terminate the program; it
        // becomes an absent count here.
        return std::nullopt;
    }
}

}  // namespace VexaImplementation
