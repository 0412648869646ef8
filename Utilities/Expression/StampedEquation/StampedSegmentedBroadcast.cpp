// The segmented broadcast stage; see StampedSegmentedBroadcast.h.
#include "Utilities/Expression/StampedEquation/StampedSegmentedBroadcast.h"

#include "Utilities/Expression/EquationCompiler/CompiledReductionPlans.h"
#include "Utilities/Expression/SegmentedBroadcastKernel.h"
#include "Utilities/Expression/StampedEquation/StampedStageAccounting.h"

#include <stdexcept>

namespace VexaImplementation {

// Spreads one value per segment over the positions the offsets assign to that segment, with
// optional normalization by segment length, in a kernel launched on the caller's stream. The
// constructor matches types and shapes against the compiled descriptor, whose capacity and
// elements per value the later methods rely on. The output is sized for that capacity, while the
// flop and byte counts cover only the active values that activeValues derives from the offsets.
StampedSegmentedBroadcast::StampedSegmentedBroadcast(std::shared_ptr<CompiledSegmentedBroadcast> compiledPlan,
                                                     const Tensor &values, const Tensor &offsets, const Tensor &output,
                                                     const Stream &stream)
    : compiled(std::move(compiledPlan)), values(values), offsets(offsets), output(output), stream(stream) {
    if (compiled == nullptr)
        throw std::runtime_error("StampedSegmentedBroadcast requires a compiled descriptor.");
    if (values.getDataType() != compiled->valuesDType || output.getDataType() != compiled->outputDType ||
        offsets.getDataType() != compiled->offsetsDType)
        throw std::runtime_error("StampedSegmentedBroadcast tensor dtypes do not match the compiled descriptor.");
    const std::vector<uint64_t> valueDims = values.getDimensions();
    if (valueDims.empty())
        throw std::runtime_error("StampedSegmentedBroadcast requires per-segment values with rank >= 1.");
    // Only the leading axis differs between input and output: values of shape [3, 8] with
    // maxActiveValues 20 need an output of shape [20, 8].
    std::vector<uint64_t> expected = valueDims;
    expected.front() = compiled->maxActiveValues;
    if (output.getDimensions() != expected)
        throw std::runtime_error("StampedSegmentedBroadcast output shape does not match [max_output_values,D...].");
    // The zero tests come first because the remainders and quotients after them would otherwise
    // divide by zero. With the shapes [3, 8] and [20, 8], both 24 / 3 and 160 / 20 must equal an
    // elementsPerValue of 8.
    if (valueDims.front() == 0 || compiled->maxActiveValues == 0 ||
        values.getTotalNumElements() % valueDims.front() != 0 ||
        values.getTotalNumElements() / valueDims.front() != compiled->elementsPerValue ||
        output.getTotalNumElements() % compiled->maxActiveValues != 0 ||
        output.getTotalNumElements() / compiled->maxActiveValues != compiled->elementsPerValue)
        throw std::runtime_error("StampedSegmentedBroadcast elements-per-value metadata does not match tensor shapes.");
}

void StampedSegmentedBroadcast::runOn(Stream &runStream) const {
    Tensor out = output;
    launchSegmentedBroadcast(values, offsets, out, compiled->normalizeByLength, runStream);
}

void StampedSegmentedBroadcast::run() const {
    Stream own = stream;
    runOn(own);
}

uint32_t StampedSegmentedBroadcast::gpuNum() const { return static_cast<uint32_t>(values.getPlacement().getDeviceNum()); }

std::optional<uint64_t> StampedSegmentedBroadcast::activeValues(uint64_t numValidExamples) const {
    const std::vector<uint64_t> offsetDims = offsets.getDimensions();
    // At least two offsets are needed to describe a segment; the test also keeps the subtraction
    // below from wrapping around.
    if (offsetDims.size() != 1 || offsetDims.front() < 2)
        return std::nullopt;
    const uint64_t rows = offsetDims.front() - 1;
    // A request for more rows than the offsets describe is answered as unknown, not cut down to
    // the row count.
    if (numValidExamples > rows)
        return std::nullopt;
    return runtimeRaggedActiveValueCount(offsets, rows, compiled->maxActiveValues, numValidExamples);
}

std::optional<uint64_t> StampedSegmentedBroadcast::runtimeLogicalFlopCount(uint64_t numValidExamples) const {
    const std::optional<uint64_t> active = activeValues(numValidExamples);
    if (!active.has_value())
        return std::nullopt;
    const uint64_t flops = raggedFlopCheckedMul(*active, compiled->elementsPerValue, "StampedSegmentedBroadcast");
    // One operation is counted per active output element and two when normalizing: 12 active
    // values of 8 elements give 96, or 192 with normalization.
    return compiled->normalizeByLength ? raggedFlopCheckedMul(flops, 2, "StampedSegmentedBroadcast normalized") : flops;
}

std::optional<uint64_t> StampedSegmentedBroadcast::runtimeLogicalByteCount(uint64_t numValidExamples) const {
    try {
        const std::vector<uint64_t> valueDims = values.getDimensions(), offsetDims = offsets.getDimensions();
        // The input side is counted by row, so the values must have one row per segment: 4 offsets
        // go with 3 value rows.
        if (offsetDims.size() != 1 || offsetDims.front() < 2 || valueDims.empty() ||
            valueDims.front() != offsetDims.front() - 1)
            return std::nullopt;
        const uint64_t rows = offsetDims.front() - 1;
        if (numValidExamples > rows)
            return std::nullopt;
        const std::optional<uint64_t> active = activeValues(numValidExamples);
        if (!active.has_value())
            return std::nullopt;
        // 0 stands for the whole batch, not for an empty one: with 3 rows, 0 counts 3 rows and 2
        // counts 2.
        const uint64_t activeRows = numValidExamples == 0 ? rows : numValidExamples;
        const uint64_t inputBytes = logicalTensorBytesForElements(
            raggedFlopCheckedMul(activeRows, compiled->elementsPerValue,
                                 "StampedSegmentedBroadcast::runtimeLogicalByteCount input elements"),
            values.getDataType(), "StampedSegmentedBroadcast::runtimeLogicalByteCount input");
        // The input grows with the rows and the output with the active values: 3 rows and 12
        // active values of 8 four-byte elements give 96 bytes in and 384 out, 480 together.
        const uint64_t outputBytes = logicalTensorBytesForElements(
            raggedFlopCheckedMul(*active, compiled->elementsPerValue,
                                 "StampedSegmentedBroadcast::runtimeLogicalByteCount output elements"),
            output.getDataType(), "StampedSegmentedBroadcast::runtimeLogicalByteCount output");
        return raggedFlopCheckedAdd(inputBytes, outputBytes, "StampedSegmentedBroadcast::runtimeLogicalByteCount");
    } catch (...) {
        // Exceptions from the lookups or the arithmetic end as an absent count here, while
        // runtimeLogicalFlopCount lets them through to its caller.
        return std::nullopt;
    }
}

}  // namespace VexaImplementation
