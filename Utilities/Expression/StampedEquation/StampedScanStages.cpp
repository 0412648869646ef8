// The scan stage and the min/max scan backward stage.
#include "Utilities/Expression/StampedEquation/StampedScanStages.h"

#include "Utilities/Expression/Core/ScanAttributes.h"
#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/FlatScatterAddKernel.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace VexaImplementation {

namespace {

// Runs scans through CUB, over the last axis or over segments given by offsets, and the backward
// of a running minimum or maximum. StampedScan checks its tensors against the compiled
// description, picks one of six CUB plans by segmentation, row count and op, and allocates the
// scratch tensor that plan asks for; runOn then launches whichever plan the variant holds.
// StampedScanMinMaxBackward runs its arg scan first and scatters the gradients by index
// afterwards. The runtime counts are derived from the offsets of segmented scans, so a dense scan
// reports none.
constexpr uint64_t kLastAxis = std::numeric_limits<uint64_t>::max();

CubScanOp toCubScanOp(ScanOp op) {
    // The conversion is a numeric cast, so the ScanOp values 0 to 3 must keep the same numbers as
    // their CubScanOp counterparts; renumbering either enum would silently select another
    // operation.
    if (static_cast<uint8_t>(op) > 3)
        throw std::runtime_error("Unsupported Expression scan op.");
    return static_cast<CubScanOp>(op);
}

// Any mode other than Inclusive becomes Exclusive here, which is why the StampedScan constructor
// rejects unknown modes before it calls this.
CubScanMode toCubScanMode(ScanMode mode) { return mode == ScanMode::Inclusive ? CubScanMode::Inclusive : CubScanMode::Exclusive; }

uint32_t gpuOfStampedScanStages(const Tensor &tensor) {
    return static_cast<uint32_t>(tensor.getPlacement().getDeviceNum());
}

}  // namespace

CubArgScanOp toCubArgScanOp(ScanOp op) {
    switch (op) {
        case ScanOp::ArgMin:
            return CubArgScanOp::Min;
        case ScanOp::ArgMax:
            return CubArgScanOp::Max;
        default:
            throw std::runtime_error("Unsupported Expression arg scan op.");
    }
}

// Dereferences the descriptor without a null test, so the constructor checks the pointer before
// its first call.
bool StampedScan::isArgScan() const { return compiled->scanOp == ScanOp::ArgMin || compiled->scanOp == ScanOp::ArgMax; }

// The optional tensors are moved into members of the same name, so the body reaches them through
// `this->`; the bare names would mean the moved-from parameters. Each check a plan depends on runs
// before that plan is prepared.
StampedScan::StampedScan(std::shared_ptr<CompiledScan> compiledScan, const Tensor &input, const Tensor &output,
                         const Stream &stream, std::optional<Tensor> offsets, std::optional<Tensor> valueOutput)
    : compiled(std::move(compiledScan)),
      input(input),
      output(output),
      valueOutput(std::move(valueOutput)),
      offsets(std::move(offsets)),
      stream(stream) {
    if (compiled == nullptr)
        throw std::runtime_error("StampedScan requires a compiled scan descriptor.");
    if (input.getDataType() != compiled->inputDType || output.getDataType() != compiled->outputDType)
        throw std::runtime_error("StampedScan tensor dtypes do not match the compiled scan descriptor.");
    if (isArgScan()) {
        // An arg scan writes positions, so its output type is fixed whatever the input type is; a
        // value scan must instead keep the input's type.
        if (output.getDataType() != DataType::UINT32)
            throw std::runtime_error("Expression arg scan output dtype must be UINT32.");
        // The paired tensor receives the extreme values themselves, one for each input element, so
        // it has to mirror the input in type, placement and shape.
        if (this->valueOutput.has_value()) {
            if (this->valueOutput->getDataType() != input.getDataType())
                throw std::runtime_error("Expression paired arg scan value output dtype must match input dtype.");
            if (this->valueOutput->getPlacement() != input.getPlacement())
                throw std::runtime_error("Expression paired arg scan value output must be on the same GPU placement as input.");
            if (this->valueOutput->getDimensions() != input.getDimensions())
                throw std::runtime_error("Expression paired arg scan value output shape must match input shape.");
        }
    } else if (input.getDataType() != output.getDataType()) {
        throw std::runtime_error("Expression scan currently requires input and output dtypes to match.");
    }
    if (input.getPlacement() != output.getPlacement())
        throw std::runtime_error("Expression scan input and output must be on the same GPU placement.");
    if (input.getDimensions() != output.getDimensions())
        throw std::runtime_error("Expression scan output shape must match input shape.");
    // Offsets must be present exactly when the descriptor is segmented: the segmented branch below
    // and runOn dereference them without another test, and a dense scan would leave them unused.
    if (this->offsets.has_value() != compiled->segmented)
        throw std::runtime_error("StampedScan segmented-offset input does not match the compiled scan descriptor.");
    const std::vector<uint64_t> dims = input.getDimensions();
    if (dims.empty())
        throw std::runtime_error("Expression scan requires rank >= 1.");
    // kLastAxis selects the final axis without giving its index. An explicit index has to name
    // that same axis: for shape [4, 8] only 1 passes, while 0 and 2 throw.
    if (compiled->scanAxis != kLastAxis) {
        if (compiled->scanAxis >= dims.size())
            throw std::runtime_error("Expression scan axis is out of range for input rank.");
        if (compiled->scanAxis != dims.size() - 1)
            throw std::runtime_error("Expression scan currently supports only the final contiguous axis.");
    }
    if (compiled->scanMode != ScanMode::Exclusive && compiled->scanMode != ScanMode::Inclusive)
        throw std::runtime_error("Unsupported Expression scan mode.");
    const CubScanMode mode = toCubScanMode(compiled->scanMode);
    const CubScanDirection direction = compiled->scanReverse ? CubScanDirection::Reverse : CubScanDirection::Forward;
    const uint64_t n = input.getTotalNumElements();

    uint64_t tempBytes = 0;
    if (compiled->segmented) {
        const Tensor &segmentOffsets = *this->offsets;
        if (!compiled->offsetsDType.has_value() || *compiled->offsetsDType != segmentOffsets.getDataType())
            throw std::runtime_error("StampedScan segment-offset dtype does not match the compiled scan descriptor.");
        if (segmentOffsets.getPlacement() != input.getPlacement())
            throw std::runtime_error("Expression segmented_scan input and offsets must be on the same GPU placement.");
        const std::vector<uint64_t> offsetDims = segmentOffsets.getDimensions();
        if (offsetDims.size() != 1 || offsetDims.front() == 0)
            throw std::runtime_error(
                "Expression segmented_scan offsets must be a non-empty rank-1 tensor of shape [num_segments + 1].");
        // Neighbouring offsets delimit one segment, so 5 offsets make 4 segments and a single
        // offset makes none. The rejection of an empty tensor above keeps this subtraction from
        // wrapping around.
        const uint64_t segments = offsetDims.front() - 1;
        if (isArgScan()) {
            const CubDeviceSegmentedArgScanPlan prepared = prepareCubDeviceSegmentedArgScan(
                input, output, segmentOffsets, n, segments, toCubArgScanOp(compiled->scanOp), mode, direction);
            tempBytes = prepared.tempStorageBytes;
            plan = prepared;
        } else {
            const CubDeviceSegmentedScanPlan prepared = prepareCubDeviceSegmentedScan(
                input, output, segmentOffsets, n, segments, toCubScanOp(compiled->scanOp), mode, direction);
            tempBytes = prepared.tempStorageBytes;
            plan = prepared;
        }
    } else {
        const uint64_t length = dims.back();
        // The quotient is the product of all leading axes: shape [2, 3, 5] has n = 30 and length
        // 5, which gives 6 rows scanned independently. Length 0 is handled apart because it would
        // divide by zero.
        const uint64_t rows = length == 0 ? 0 : n / length;
        // From two rows on, the running state has to restart at each row, which calls for a
        // uniform segmented plan. With a single row, as in [5] or [1, 5], the row is the whole
        // buffer and the plain scan gives the same result; an empty last axis takes the plain path
        // too.
        uniformRows = length != 0 && rows >= 2;
        if (uniformRows && isArgScan()) {
            const CubDeviceSegmentedUniformArgScanPlan prepared = prepareCubDeviceSegmentedUniformArgScan(
                input, output, n, rows, length, toCubArgScanOp(compiled->scanOp), mode, direction);
            tempBytes = prepared.tempStorageBytes;
            plan = prepared;
        } else if (uniformRows) {
            const CubDeviceSegmentedUniformScanPlan prepared = prepareCubDeviceSegmentedUniformScan(
                input, output, n, rows, length, toCubScanOp(compiled->scanOp), mode, direction);
            tempBytes = prepared.tempStorageBytes;
            plan = prepared;
        } else if (isArgScan()) {
            const CubDeviceArgScanPlan prepared =
                prepareCubDeviceArgScan(input, output, n, toCubArgScanOp(compiled->scanOp), mode, direction);
            tempBytes = prepared.tempStorageBytes;
            plan = prepared;
        } else {
            const CubDeviceScanPlan prepared =
                prepareCubDeviceScan(input, output, n, toCubScanOp(compiled->scanOp), mode, direction);
            tempBytes = prepared.tempStorageBytes;
            plan = prepared;
        }
    }
    // At least one byte is requested even when the plan needs none, so the tensor is never
    // zero-sized. The scratch belongs to the stage and is handed to each run, so runs of one stage
    // must not overlap.
    tempStorage = Tensor(input.getPlacement(), TensorDescriptor(DataType::UINT8, {std::max<uint64_t>(tempBytes, 1)}));
}

void StampedScan::runOn(Stream &runStream) const {
    // The method is const and so is the member within it; the launch calls receive this non-const
    // local instead.
    Tensor out = output;
    // The constructor stored exactly one alternative, so exactly one launch happens. Both
    // offset-segmented alternatives are set only when offsets are present, which is what allows
    // `*offsets` here. The last branch needs no test because the five other types have been ruled
    // out; a plan type added to the variant needs its own branch, or std::get throws.
    if (const auto *p = std::get_if<CubDeviceSegmentedArgScanPlan>(&plan))
        cubDeviceSegmentedArgScan(*p, tempStorage, input, out, *offsets, runStream);
    else if (const auto *p = std::get_if<CubDeviceSegmentedScanPlan>(&plan))
        cubDeviceSegmentedScan(*p, tempStorage, input, out, *offsets, runStream);
    else if (const auto *p = std::get_if<CubDeviceSegmentedUniformArgScanPlan>(&plan))
        cubDeviceSegmentedUniformArgScan(*p, tempStorage, input, out, runStream);
    else if (const auto *p = std::get_if<CubDeviceSegmentedUniformScanPlan>(&plan))
        cubDeviceSegmentedUniformScan(*p, tempStorage, input, out, runStream);
    else if (const auto *p = std::get_if<CubDeviceArgScanPlan>(&plan))
        cubDeviceArgScan(*p, tempStorage, input, out, runStream);
    else
        cubDeviceScan(std::get<CubDeviceScanPlan>(plan), tempStorage, input, out, runStream);
    // Has to follow the scan on the same stream, because it takes the indices the scan writes to
    // `output` and uses them to pick the values out of `input`.
    if (isArgScan() && valueOutput.has_value()) {
        Tensor values = *valueOutput;
        cubDeviceArgScanValuesFromIndices(input, output, values, input.getTotalNumElements(),
                                          toCubArgScanOp(compiled->scanOp), runStream);
    }
}

void StampedScan::run() const {
    // runOn needs a non-const stream, which a const method cannot take from its member, hence the
    // copy.
    Stream own = stream;
    runOn(own);
}

uint32_t StampedScan::gpuNum() const { return gpuOfStampedScanStages(input); }

std::optional<uint64_t> StampedScan::runtimeLogicalElementCount(uint64_t numValidExamples) const {
    try {
        if (!compiled->segmented || !offsets.has_value())
            return std::nullopt;
        const std::vector<uint64_t> offsetDims = offsets->getDimensions();
        // Fewer than two offsets describe no segment; the count is then reported as unknown, not
        // as 0.
        if (offsetDims.size() != 1 || offsetDims.front() < 2)
            return std::nullopt;
        return runtimeRaggedActiveValueCount(*offsets, offsetDims.front() - 1, input.getTotalNumElements(),
                                             numValidExamples);
    } catch (...) {
        // A failed lookup also ends as unknown, so callers have to treat an absent count as a
        // normal answer.
        return std::nullopt;
    }
}

std::optional<uint64_t> StampedScan::runtimeLogicalByteCount(uint64_t numValidExamples) const {
    try {
        const std::optional<uint64_t> elements = runtimeLogicalElementCount(numValidExamples);
        // Unknown and 0 both pass straight through, so an empty batch costs 0 bytes and not an
        // absent value.
        if (!elements.has_value() || *elements == 0)
            return elements;
        // Each tensor is counted once over the active elements: 10 elements of a 4-byte input with
        // UINT32 indices give 40 + 40 = 80 bytes, and a paired value output adds 40 more.
        uint64_t bytes = raggedFlopCheckedAdd(
            logicalTensorBytesForElements(*elements, input.getDataType(), "StampedScan::runtimeLogicalByteCount input"),
            logicalTensorBytesForElements(*elements, output.getDataType(), "StampedScan::runtimeLogicalByteCount output"),
            "StampedScan::runtimeLogicalByteCount");
        if (valueOutput.has_value())
            bytes = raggedFlopCheckedAdd(bytes,
                                         logicalTensorBytesForElements(*elements, valueOutput->getDataType(),
                                                                       "StampedScan::runtimeLogicalByteCount value output"),
                                         "StampedScan::runtimeLogicalByteCount");
        return bytes;
    } catch (...) {
        return std::nullopt;
    }
}

StampedScanMinMaxBackward::StampedScanMinMaxBackward(std::shared_ptr<CompiledScanMinMaxBackward> compiledPlan,
                                                     std::shared_ptr<StampedScan> argScanStage,
                                                     std::shared_ptr<BuiltFlatScatterAdd> scatterPlan,
                                                     const Tensor &input, const Tensor &grad, const Tensor &output,
                                                     const Tensor &indices, const Stream &stream)
    : compiled(std::move(compiledPlan)),
      argScan(std::move(argScanStage)),
      scatterAdd(std::move(scatterPlan)),
      input(input),
      grad(grad),
      output(output),
      indices(indices),
      stream(stream) {
    if (compiled == nullptr || argScan == nullptr || scatterAdd == nullptr)
        throw std::runtime_error("StampedScanMinMaxBackward requires compiled, arg-scan, and scatter-add plans.");
    if (input.getDataType() != compiled->inputDType || grad.getDataType() != compiled->gradDType ||
        output.getDataType() != compiled->outputDType)
        throw std::runtime_error("StampedScanMinMaxBackward tensor dtypes do not match the compiled descriptor.");
    const std::vector<uint64_t> dims = input.getDimensions();
    // The scatter pairs each gradient with the index at the same position, and the result has the
    // shape of the forward input, so one shape must hold for all four tensors.
    if (grad.getDimensions() != dims || output.getDimensions() != dims || indices.getDimensions() != dims)
        throw std::runtime_error(
            "StampedScanMinMaxBackward expects input, grad, output, and indices with matching shapes.");
    if (indices.getDataType() != DataType::UINT32)
        throw std::runtime_error("StampedScanMinMaxBackward arg-scan indices must be UINT32.");
}

void StampedScanMinMaxBackward::runOn(Stream &runStream) {
    // The scatter needs indices that belong to the current input, so the arg scan goes onto the
    // same stream ahead of it. For input [3, 1, 2] an inclusive forward running minimum comes from
    // positions [0, 1, 1]; gradients [10, 20, 30] then add 10 at position 0 and 20 + 30 = 50 at
    // position 1, and nothing at position 2.
    argScan->runOn(runStream);
    runFlatScatterAdd(scatterAdd, grad, indices, output, runStream);
}

void StampedScanMinMaxBackward::run() {
    Stream own = stream;
    runOn(own);
}

uint32_t StampedScanMinMaxBackward::gpuNum() const { return gpuOfStampedScanStages(input); }

std::optional<uint64_t> StampedScanMinMaxBackward::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    if (!compiled->segmented || argScan == nullptr)
        return std::nullopt;
    const std::optional<uint64_t> elements = argScan->runtimeLogicalElementCount(numValidExamples);
    if (!elements.has_value())
        return std::nullopt;
    // 100 active elements count as 400. An exception from this multiplication reaches the caller,
    // whereas the byte count below turns it into an absent value.
    return raggedFlopCheckedMul(*elements, 4, "StampedScanMinMaxBackward");
}

std::optional<uint64_t> StampedScanMinMaxBackward::runtimeLogicalByteCount(uint64_t numValidExamples) const {
    try {
        if (!compiled->segmented || argScan == nullptr)
            return std::nullopt;
        const std::optional<uint64_t> elements = argScan->runtimeLogicalElementCount(numValidExamples);
        if (!elements.has_value() || *elements == 0)
            return elements;
        // Input, gradient and output are counted, the index tensor is not: 10 active elements of
        // three 4-byte types give 120 bytes.
        uint64_t bytes = logicalTensorBytesForElements(*elements, input.getDataType(),
                                                       "StampedScanMinMaxBackward::runtimeLogicalByteCount input");
        bytes = raggedFlopCheckedAdd(
            bytes,
            logicalTensorBytesForElements(*elements, grad.getDataType(),
                                          "StampedScanMinMaxBackward::runtimeLogicalByteCount grad"),
            "StampedScanMinMaxBackward::runtimeLogicalByteCount");
        return raggedFlopCheckedAdd(
            bytes,
            logicalTensorBytesForElements(*elements, output.getDataType(),
                                          "StampedScanMinMaxBackward::runtimeLogicalByteCount output"),
            "StampedScanMinMaxBackward::runtimeLogicalByteCount");
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace VexaImplementation
