// The host-side geometry of a 1-D convolution over ragged rows: each row slides separately, so each
// has its own output length, and the output row partition is derived from the input's.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace VexaImplementation {

/// Kernel width, stride, dilation and padding mode of a ragged 1-D convolution. The factories zero
/// the record, fill it and validate it; every failure is std::invalid_argument, arithmetic beyond 64
/// bits std::overflow_error.
struct RaggedConv1dGeometry {
    enum class PaddingMode : uint8_t { VALID = 0, SAME_UPPER = 1, CAUSAL = 2, EXPLICIT = 3 };

    PaddingMode paddingMode = PaddingMode::VALID;
    uint64_t kernelWidth = 0;
    int32_t stride = 0;
    int32_t dilation = 0;
    /// Only for EXPLICIT.
    uint64_t paddingBefore = 0;
    uint64_t paddingAfter = 0;

    static RaggedConv1dGeometry valid(uint64_t kernelWidth, int32_t stride, int32_t dilation);
    static RaggedConv1dGeometry sameUpper(uint64_t kernelWidth, int32_t stride, int32_t dilation);
    static RaggedConv1dGeometry causal(uint64_t kernelWidth, int32_t stride, int32_t dilation);
    static RaggedConv1dGeometry explicitPadding(uint64_t kernelWidth, uint64_t paddingBefore, uint64_t paddingAfter,
                                                int32_t stride, int32_t dilation);

    void validate() const;
    /// (kernelWidth - 1) * dilation + 1.
    uint64_t effectiveKernelWidth() const;
    /// Padding before and after a row of `rowLength` values.
    std::pair<uint64_t, uint64_t> resolvedPadding(uint64_t rowLength) const;
    /// The output length of a row of `rowLength` values.
    uint64_t outputLength(uint64_t rowLength) const;
    /// Whether every row keeps its length.
    bool preservesRowLengths() const;
};

/// The output row offsets of input row offsets (same length, first 0).
std::vector<uint64_t> deriveRaggedConv1dOutputOffsets(std::span<const uint64_t> inputOffsets,
                                                      const RaggedConv1dGeometry &geometry);
/// The output (maxValuesPerRow, maxTotalValues) of a batch whose rows hold at most `maxValuesPerRow`.
std::pair<uint64_t, uint64_t> deriveRaggedConv1dOutputCapacity(uint64_t batchSize, uint64_t maxValuesPerRow,
                                                               const RaggedConv1dGeometry &geometry);

}  // namespace VexaImplementation
