// Ragged 1-D convolution geometry; see RaggedConv1dGeometry.h.
#include "Utilities/TensorOperations/Ragged/RaggedConv1dGeometry.h"

#include <stdexcept>

namespace VexaImplementation {

namespace {

// Works out, on the host, how long each ragged row becomes after a 1-D convolution and how much
// padding it gets. The factories build a record through one helper that validates it, but the
// fields stay public, so the queries validate again before they compute. The output length of a
// single row is the base for both the derived row offsets and the derived batch capacity. Sums and
// products that could pass 64 bits go through checked arithmetic and throw instead of wrapping.
uint64_t checkedAdd(uint64_t a, uint64_t b, const char *message) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw std::overflow_error(message);
    return sum;
}

// The padding defaults to zero because validate() rejects nonzero padding in every mode but
// EXPLICIT. Validation runs last, on the filled record, so a caller never receives a bad geometry.
RaggedConv1dGeometry make(RaggedConv1dGeometry::PaddingMode mode, uint64_t kernelWidth, int32_t stride,
                          int32_t dilation, uint64_t before = 0, uint64_t after = 0) {
    RaggedConv1dGeometry geometry;
    geometry.paddingMode = mode;
    geometry.kernelWidth = kernelWidth;
    geometry.stride = stride;
    geometry.dilation = dilation;
    geometry.paddingBefore = before;
    geometry.paddingAfter = after;
    geometry.validate();
    return geometry;
}

}  // namespace

RaggedConv1dGeometry RaggedConv1dGeometry::valid(uint64_t kernelWidth, int32_t stride, int32_t dilation) {
    return make(PaddingMode::VALID, kernelWidth, stride, dilation);
}

RaggedConv1dGeometry RaggedConv1dGeometry::sameUpper(uint64_t kernelWidth, int32_t stride, int32_t dilation) {
    return make(PaddingMode::SAME_UPPER, kernelWidth, stride, dilation);
}

RaggedConv1dGeometry RaggedConv1dGeometry::causal(uint64_t kernelWidth, int32_t stride, int32_t dilation) {
    return make(PaddingMode::CAUSAL, kernelWidth, stride, dilation);
}

RaggedConv1dGeometry RaggedConv1dGeometry::explicitPadding(uint64_t kernelWidth, uint64_t paddingBefore,
                                                           uint64_t paddingAfter, int32_t stride, int32_t dilation) {
    return make(PaddingMode::EXPLICIT, kernelWidth, stride, dilation, paddingBefore, paddingAfter);
}

// The closing call to effectiveKernelWidth() discards its result: it is made for its exception, so
// a width and dilation whose span passes 64 bits fail here.
void RaggedConv1dGeometry::validate() const {
    if (kernelWidth == 0)
        throw std::invalid_argument("Ragged Conv1D kernel_width must be positive.");
    if (stride <= 0)
        throw std::invalid_argument("Ragged Conv1D stride must be positive.");
    if (dilation <= 0)
        throw std::invalid_argument("Ragged Conv1D dilation must be positive.");
    // A cast can put values above 3 into the enum, and the switches below have no case for them.
    if (static_cast<uint8_t>(paddingMode) > 3)
        throw std::invalid_argument("Ragged Conv1D padding mode is invalid.");
    if (paddingMode != PaddingMode::EXPLICIT && (paddingBefore != 0 || paddingAfter != 0))
        throw std::invalid_argument("Ragged Conv1D non-explicit padding modes cannot carry explicit padding values.");
    (void)effectiveKernelWidth();
}

uint64_t RaggedConv1dGeometry::effectiveKernelWidth() const {
    if (kernelWidth == 0)
        throw std::invalid_argument("Ragged Conv1D kernel_width must be positive.");
    // The sign is checked before the cast to uint64_t, which would turn a negative dilation into a
    // huge factor.
    if (dilation <= 0)
        throw std::invalid_argument("Ragged Conv1D dilation must be positive.");
    if (kernelWidth == 1)
        return 1;
    // The span is the distance from the first to the last tap: width 3 with dilation 2 gives 2 * 2
    // = 4, so the kernel covers 5 values.
    uint64_t span = 0;
    if (__builtin_mul_overflow(kernelWidth - 1, static_cast<uint64_t>(dilation), &span))
        throw std::overflow_error("Ragged Conv1D effective kernel width overflows uint64_t.");
    return checkedAdd(span, 1, "Ragged Conv1D effective kernel width overflows uint64_t.");
}

std::pair<uint64_t, uint64_t> RaggedConv1dGeometry::resolvedPadding(uint64_t rowLength) const {
    validate();
    const uint64_t effective = effectiveKernelWidth();
    switch (paddingMode) {
        case PaddingMode::VALID:
            return {0, 0};
        case PaddingMode::SAME_UPPER: {
            // An empty row has no windows, and rowLength - 1 below would wrap.
            if (rowLength == 0)
                return {0, 0};
            // Start of the last window, at most rowLength - 1, so the product cannot overflow. For
            // a row of 7, stride 2 and effective width 4, steps is 6, the span 10 and the total
            // padding 3, split into 1 before and 2 after.
            const uint64_t steps = static_cast<uint64_t>(stride) * ((rowLength - 1) / static_cast<uint64_t>(stride));
            const uint64_t span =
                checkedAdd(steps, effective, "Ragged Conv1D SAME_UPPER required row extent overflows uint64_t.");
            // With a stride wider than the kernel the windows may end inside the row: length 8,
            // stride 4 and width 3 need only 7 values. The subtraction below would then wrap.
            if (rowLength >= span)
                return {0, 0};
            const uint64_t total = span - rowLength;
            return {total / 2, total - total / 2};
        }
        case PaddingMode::CAUSAL:
            // All padding goes in front, so window k ends at input k * stride and sees no later
            // value. The effective width is at least 1, so this cannot wrap.
            return {effective - 1, 0};
        case PaddingMode::EXPLICIT:
            return {paddingBefore, paddingAfter};
    }
    throw std::invalid_argument("Ragged Conv1D padding mode is invalid.");
}

uint64_t RaggedConv1dGeometry::outputLength(uint64_t rowLength) const {
    validate();
    const uint64_t step = static_cast<uint64_t>(stride);
    // SAME_UPPER is the row length divided by the stride, rounded up (7 with stride 2 gives 4),
    // and needs no padding sums that might overflow.
    if (paddingMode == PaddingMode::SAME_UPPER)
        return rowLength == 0 ? 0 : (rowLength - 1) / step + 1;
    const auto [before, after] = resolvedPadding(rowLength);
    const char *const overflow = "Ragged Conv1D padded row length overflows uint64_t.";
    const uint64_t padded = checkedAdd(checkedAdd(rowLength, before, overflow), after, overflow);
    const uint64_t effective = effectiveKernelWidth();
    // The comparison keeps the subtraction from wrapping. A row of 10 with width 5, stride 2 and
    // no padding gives 5 / 2 + 1 = 3. An empty row stays empty under VALID and CAUSAL, but
    // explicit padding can give it output: 2 + 2 padding with width 3 and stride 1 yields 2
    // values.
    return padded < effective ? 0 : (padded - effective) / step + 1;
}

bool RaggedConv1dGeometry::preservesRowLengths() const {
    validate();
    if (stride != 1)
        return false;
    const uint64_t effective = effectiveKernelWidth();
    switch (paddingMode) {
        case PaddingMode::VALID:
            return effective == 1;
        case PaddingMode::SAME_UPPER:
        case PaddingMode::CAUSAL:
            return true;
        case PaddingMode::EXPLICIT:
            // At stride 1 the length changes by before + after + 1 - effective, so it is kept when
            // that is zero, as with width 5 and padding 2 + 2.
            return effective ==
                   checkedAdd(checkedAdd(paddingBefore, paddingAfter, "Ragged Conv1D explicit padding sum overflows uint64_t."),
                              1, "Ragged Conv1D explicit padding sum overflows uint64_t.");
    }
    return false;
}

std::vector<uint64_t> deriveRaggedConv1dOutputOffsets(std::span<const uint64_t> inputOffsets,
                                                      const RaggedConv1dGeometry &geometry) {
    geometry.validate();
    if (inputOffsets.empty())
        throw std::invalid_argument("Ragged Conv1D input offsets must contain at least the leading zero.");
    if (inputOffsets[0] != 0)
        throw std::invalid_argument("Ragged Conv1D input offsets must begin at zero.");
    std::vector<uint64_t> output(inputOffsets.size(), 0);
    for (size_t row = 1; row < inputOffsets.size(); ++row) {
        // Checked before the subtraction, which would wrap on a decreasing pair. With VALID, width
        // 3 and stride 1, offsets 0, 4, 4, 9 become 0, 2, 2, 5.
        if (inputOffsets[row] < inputOffsets[row - 1])
            throw std::invalid_argument("Ragged Conv1D input offsets must be monotonically non-decreasing.");
        output[row] = checkedAdd(output[row - 1], geometry.outputLength(inputOffsets[row] - inputOffsets[row - 1]),
                                 "Ragged Conv1D derived output offsets overflow uint64_t.");
    }
    return output;
}

std::pair<uint64_t, uint64_t> deriveRaggedConv1dOutputCapacity(uint64_t batchSize, uint64_t maxValuesPerRow,
                                                               const RaggedConv1dGeometry &geometry) {
    // Output length never falls as a row grows, so the longest permitted row bounds the others.
    // Four rows of at most 10 values with VALID, width 3 and stride 1 give 8 per row and 32 in
    // total.
    const uint64_t perRow = geometry.outputLength(maxValuesPerRow);
    uint64_t total = 0;
    if (__builtin_mul_overflow(batchSize, perRow, &total))
        throw std::overflow_error("Ragged Conv1D derived max_total_values overflows uint64_t.");
    return {perRow, total};
}

}  // namespace VexaImplementation
