// Host side of ragged concatenation: the static span geometry, the launch checks, the spans-per-block
// choice and the index width.
#include "Utilities/TensorOperations/Ragged/RaggedConcatenate.h"

#include "Utilities/Common/ScopedGpu.h"
#include "Utilities/TensorOperations/Ragged/RaggedConcatenateLaunchers.h"
#include "Utilities/TensorOperations/Copy/SpanCopyHost.h"

#include <stdexcept>

using VexaImplementation::Stream;
using VexaImplementation::SpanCopy::checkedSpanMultiply;

namespace {

// Describes joining several ragged arrays, and the reverse split of a gradient, as copies of byte
// spans, then hands them to typed launchers. The span geometry is built once from static axis
// offsets and passed to later launches. A launch validates its arguments, returns early for an
// empty active prefix, counts the spans, settles how many go in a block and picks 32-bit or 64-bit
// indices. Both directions share this path and differ in how the pointers are read; the benchmark
// entries replace the spans-per-block rule with the caller's number.
constexpr uint64_t kFirst64BitCount = 1ull << 32;

// Runs ahead of the empty-prefix return in both launch paths, so bad geometry is reported even for
// an empty batch. It also guards the later divisions by outerSliceCount and arrayCount.
void validateLaunchGeometry(uint64_t packedCapacity, uint64_t outputValueBytes, uint64_t outerSliceCount,
                            uint32_t arrayCount, const RaggedConcatenateSpanGeometry *spanGeometry,
                            uint64_t activePrefix) {
    if (packedCapacity == 0 || outputValueBytes == 0 || outerSliceCount == 0)
        throw std::invalid_argument("Ragged concatenate requires non-zero packed geometry.");
    if (arrayCount < 2) throw std::invalid_argument("Ragged concatenate requires at least two arrays.");
    if (spanGeometry == nullptr) throw std::invalid_argument("Ragged concatenate span geometry is null.");
    if (packedCapacity < activePrefix)
        throw std::invalid_argument("Ragged concatenate active prefix exceeds packed capacity.");
    // Slices must have equal whole-byte sizes, because launchChosen obtains the slice size by
    // plain integer division.
    if (outputValueBytes % outerSliceCount != 0)
        throw std::invalid_argument("Ragged concatenate outer-slice geometry does not divide the packed value.");
}

// There is one span for each combination of active value, outer slice and array: 100 values, 4
// slices and 3 arrays give 1200. Arrays with an empty extent are counted as well.
uint64_t spanCount(uint64_t activePrefix, uint64_t outerSliceCount, uint32_t arrayCount) {
    if (outerSliceCount == 0)
        throw std::invalid_argument("Ragged concatenate requires non-zero outer-slice geometry.");
    if (arrayCount < 2) throw std::invalid_argument("Ragged concatenate requires at least two arrays.");
    const uint64_t spansPerValue =
        checkedSpanMultiply(outerSliceCount, arrayCount, "Ragged concatenate spans-per-row overflow.");
    return checkedSpanMultiply(activePrefix, spansPerValue, "Ragged concatenate active span count overflow.");
}

// Yields 1 even for a value of 0, so callers can pass a quotient that rounded down to nothing. The
// cap must itself be a power of two for the result to stay within it. For example, 19 with a cap
// of 256 gives 16.
uint32_t largestPowerOfTwoAtMost(uint64_t value, uint32_t cap) {
    uint32_t result = 1;
    while (result < cap && static_cast<uint64_t>(result) * 2 <= value) result *= 2;
    return result;
}

/// Packs several spans into one block only once there are at least 1024 of them, and never more
/// than the byte budget of a block holds at the average span size.
uint32_t spansPerBlockFor(uint64_t averageSpanBytes, uint64_t spans) {
    if (spans == 0 || averageSpanBytes == 0) return 1;
    // Dividing by 512 keeps at least 512 blocks' worth of spans once grouping starts: 1023 spans
    // give 1 per block, 1024 give 2.
    const uint32_t spanCountCap = largestPowerOfTwoAtMost(spans / 512, 256);
    // The budget stays at 2048 bytes up to a cap of 8, and the two formulas meet at 16, where 128
    // * 16 is also 2048. At the top cap of 256 it reaches 32768 bytes.
    const uint64_t byteBudget = spanCountCap < 16 ? 2048 : 128ull * spanCountCap;
    // With 10000 spans averaging 100 bytes, the count cap is 16 and the budget allows 2048 / 100 =
    // 20, rounded down to 16, so the result is 16. Spans averaging 3000 bytes get a quotient of 0
    // and therefore one span per block.
    const uint32_t budgetWidth = largestPowerOfTwoAtMost(byteBudget / averageSpanBytes, 256);
    return spanCountCap < budgetWidth ? spanCountCap : budgetWidth;
}

enum class Direction { Concatenate, Split };

// Carries both directions through the shared code with their types erased. The writable side comes
// first, which matters because the entry points fill it by position. Which member is a table of
// pointers and which a plain buffer depends on Direction, so the two must always be set to match.
struct SpanLaunch {
    void *writePointers;  // forward: the output values; backward: the array of gradient pointers
    const void *readPointers;  // forward: the array of value pointers; backward: the output gradient
};

// The common last step of both launch paths. It expects validated geometry and a nonzero span
// count, and does no checking of its own.
void launchChosen(Direction direction, SpanLaunch pointers, uint64_t outputValueBytes, uint64_t outerSliceCount,
                  uint32_t arrayCount, const RaggedConcatenateSpanGeometry *spanGeometry, uint64_t spans,
                  uint32_t spansPerCta, const Stream &stream) {
    using namespace VexaImplementation::RaggedConcatenateDetail;
    const uint64_t outputSliceBytes = outputValueBytes / outerSliceCount;
    // A named object, so its scope covers the launches below and ends when the function returns.
    VexaImplementation::ScopedGpu onStreamGpu(stream.getGpuNum());
    // This test is what makes the uint32_t casts below lossless: 2^32 - 1 spans still use 32-bit
    // indices, 2^32 do not. Byte sizes are passed as 64-bit values either way.
    const bool wide = spans >= kFirst64BitCount || outerSliceCount >= kFirst64BitCount;
    if (direction == Direction::Concatenate) {
        auto *output = pointers.writePointers;
        const auto *inputs = static_cast<const void *const *>(pointers.readPointers);
        if (wide)
            launchForwardIndexed<uint64_t>(output, inputs, spans, outerSliceCount, arrayCount, outputValueBytes,
                                           outputSliceBytes, spanGeometry, spansPerCta, stream);
        else
            launchForwardIndexed<uint32_t>(output, inputs, static_cast<uint32_t>(spans),
                                           static_cast<uint32_t>(outerSliceCount), arrayCount, outputValueBytes,
                                           outputSliceBytes, spanGeometry, spansPerCta, stream);
    } else {
        // Restores the table type that was erased in SpanLaunch; the table's entries are the
        // gradient buffers to be written, one per array.
        auto *gradients = static_cast<void *const *>(pointers.writePointers);
        const void *outputGradient = pointers.readPointers;
        if (wide)
            launchBackwardIndexed<uint64_t>(gradients, outputGradient, spans, outerSliceCount, arrayCount,
                                            outputValueBytes, outputSliceBytes, spanGeometry, spansPerCta, stream);
        else
            launchBackwardIndexed<uint32_t>(gradients, outputGradient, static_cast<uint32_t>(spans),
                                            static_cast<uint32_t>(outerSliceCount), arrayCount, outputValueBytes,
                                            outputSliceBytes, spanGeometry, spansPerCta, stream);
    }
}

void launchWithRule(Direction direction, SpanLaunch pointers, uint64_t packedCapacity, uint64_t outputValueBytes,
                    uint64_t outerSliceCount, uint32_t arrayCount, const RaggedConcatenateSpanGeometry *spanGeometry,
                    uint64_t activePrefix, const Stream &stream) {
    validateLaunchGeometry(packedCapacity, outputValueBytes, outerSliceCount, arrayCount, spanGeometry, activePrefix);
    // Without active values there are no spans, so nothing is launched and the outputs are left
    // untouched.
    if (activePrefix == 0) return;
    const uint64_t spans = spanCount(activePrefix, outerSliceCount, arrayCount);
    const uint64_t outputSliceBytes = outputValueBytes / outerSliceCount;
    // Rounds up the mean over the arrays, so it is at least 1 for validated geometry: a 100-byte
    // slice from 3 arrays averages 34. It steers the grouping and does not size a copy, so uneven
    // arrays are still described by their own geometry records.
    const uint64_t averageSpanBytes = (outputSliceBytes + arrayCount - 1) / arrayCount;
    launchChosen(direction, pointers, outputValueBytes, outerSliceCount, arrayCount, spanGeometry, spans,
                 spansPerBlockFor(averageSpanBytes, spans), stream);
}

// Follows the same order as launchWithRule but takes the group size from the caller, which lets a
// benchmark try sizes the rule would not pick.
void launchWithGivenSpansPerCta(Direction direction, SpanLaunch pointers, uint64_t packedCapacity,
                                uint64_t outputValueBytes, uint64_t outerSliceCount, uint32_t arrayCount,
                                const RaggedConcatenateSpanGeometry *spanGeometry, uint64_t activePrefix,
                                uint32_t spansPerCta, const Stream &stream) {
    validateLaunchGeometry(packedCapacity, outputValueBytes, outerSliceCount, arrayCount, spanGeometry, activePrefix);
    if (activePrefix == 0) return;
    // Checked after the empty-prefix return, so the choice is examined when there is something to
    // launch.
    if (!VexaImplementation::SpanCopy::isSpansPerCtaChoice(spansPerCta))
        throw std::invalid_argument(direction == Direction::Concatenate
                                        ? "RaggedConcatenate benchmark spans-per-CTA must be a power of two in [1,256]."
                                        : "RaggedSplit benchmark spans-per-CTA must be a power of two in [1,256].");
    launchChosen(direction, pointers, outputValueBytes, outerSliceCount, arrayCount, spanGeometry,
                 spanCount(activePrefix, outerSliceCount, arrayCount), spansPerCta, stream);
}

}  // namespace

// Makes one record per array from N + 1 cumulative axis offsets. With 4-byte elements, 2 outer
// slices, 3 inner elements and offsets {0, 2, 5}, the spans are 24 and 36 bytes, the whole values
// 48 and 72 bytes, and the offsets inside an output slice 0 and 24 bytes.
std::vector<RaggedConcatenateSpanGeometry> buildRaggedConcatenateSpanGeometry(uint64_t elementBytes,
                                                                              uint64_t outerSliceCount,
                                                                              uint64_t innerElementCount,
                                                                              const std::vector<uint64_t> &axisOffsets) {
    if (elementBytes == 0 || outerSliceCount == 0 || innerElementCount == 0)
        throw std::invalid_argument("Ragged concatenate requires non-zero static span geometry.");
    // Three offsets are the fewest that describe two arrays. The first must be 0 so that the first
    // array starts at the beginning of the output slice.
    if (axisOffsets.size() < 3 || axisOffsets.front() != 0)
        throw std::invalid_argument("Ragged concatenate requires at least two monotonic axis spans starting at zero.");
    std::vector<RaggedConcatenateSpanGeometry> geometry(axisOffsets.size() - 1, RaggedConcatenateSpanGeometry{0, 0, 0});
    for (size_t array = 0; array < geometry.size(); ++array) {
        const uint64_t begin = axisOffsets[array], end = axisOffsets[array + 1];
        // Tested before the subtraction, which would otherwise wrap to a huge unsigned extent.
        // Equal offsets are allowed and mean an empty array.
        if (end < begin) throw std::invalid_argument("Ragged concatenate axis offsets must be monotonic.");
        RaggedConcatenateSpanGeometry &record = geometry[array];
        // An empty array keeps the zero sizes from the initial fill, but its record stays in place
        // so that records and array indices still line up.
        if (const uint64_t extent = end - begin; extent != 0) {
            const uint64_t elements =
                checkedSpanMultiply(extent, innerElementCount, "Ragged concatenate span element count overflow.");
            record.spanBytes = checkedSpanMultiply(elements, elementBytes, "Ragged concatenate span byte count overflow.");
            record.valueBytes =
                checkedSpanMultiply(record.spanBytes, outerSliceCount, "Ragged concatenate value byte count overflow.");
        }
        // Computed for empty arrays too, from where the array begins rather than how long it is.
        // The offset is relative to one outer slice, not to the whole packed value.
        const uint64_t offsetElements =
            checkedSpanMultiply(begin, innerElementCount, "Ragged concatenate output offset element overflow.");
        record.outputOffsetBytes =
            checkedSpanMultiply(offsetElements, elementBytes, "Ragged concatenate output offset byte overflow.");
    }
    return geometry;
}

void launchRaggedConcatenate(void *outputValues, const void *const *inputValues, uint64_t packedCapacity,
                             uint64_t outputValueBytes, uint64_t outerSliceCount, uint32_t arrayCount,
                             const RaggedConcatenateSpanGeometry *spanGeometry, uint64_t activePrefix, Stream stream) {
    // The output is the written side and the table of inputs the read side, matching the member
    // order of SpanLaunch.
    launchWithRule(Direction::Concatenate, {outputValues, inputValues}, packedCapacity, outputValueBytes,
                   outerSliceCount, arrayCount, spanGeometry, activePrefix, stream);
}

void launchRaggedConcatenateWithSpansPerCtaForBenchmark(void *outputValues, const void *const *inputValues,
                                                        uint64_t packedCapacity, uint64_t outputValueBytes,
                                                        uint64_t outerSliceCount, uint32_t arrayCount,
                                                        const RaggedConcatenateSpanGeometry *spanGeometry,
                                                        uint64_t activePrefix, uint32_t spansPerCta, Stream stream) {
    launchWithGivenSpansPerCta(Direction::Concatenate, {outputValues, inputValues}, packedCapacity, outputValueBytes,
                               outerSliceCount, arrayCount, spanGeometry, activePrefix, spansPerCta, stream);
}

void launchRaggedSplit(void *const *inputGradients, const void *outputGradient, uint64_t packedCapacity,
                       uint64_t outputValueBytes, uint64_t outerSliceCount, uint32_t arrayCount,
                       const RaggedConcatenateSpanGeometry *spanGeometry, uint64_t activePrefix, Stream stream) {
    // The const_cast is needed because the write member is a plain void pointer, while the table
    // arrives with const entries. launchChosen turns it back into a table of const entries, so the
    // table itself is not modified through it here.
    launchWithRule(Direction::Split, {const_cast<void **>(inputGradients), outputGradient}, packedCapacity,
                   outputValueBytes, outerSliceCount, arrayCount, spanGeometry, activePrefix, stream);
}

void launchRaggedSplitWithSpansPerCtaForBenchmark(void *const *inputGradients, const void *outputGradient,
                                                  uint64_t packedCapacity, uint64_t outputValueBytes,
                                                  uint64_t outerSliceCount, uint32_t arrayCount,
                                                  const RaggedConcatenateSpanGeometry *spanGeometry,
                                                  uint64_t activePrefix, uint32_t spansPerCta, Stream stream) {
    // Takes the same pointer arrangement as launchRaggedSplit, with spansPerCta required to be a
    // power of two from 1 to 256 when there are active values.
    launchWithGivenSpansPerCta(Direction::Split, {const_cast<void **>(inputGradients), outputGradient}, packedCapacity,
                               outputValueBytes, outerSliceCount, arrayCount, spanGeometry, activePrefix, spansPerCta,
                               stream);
}
