// Ragged concatenation along an axis inside the values: two or more ragged arrays that share one row
// partition are joined into one packed output (forward), and the output gradient is split back into
// one gradient per array (backward). Only the leading `activePrefix` packed values are moved.
//
// The ragged concatenate layer builds the span geometry once from its static shapes, copies it (and
// its arrays of per-array value and gradient pointers) to the device, and launches on every pass.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstdint>
#include <vector>

/// Where one array's piece sits, per outer slice of a packed value. Shared with the device exactly:
/// three consecutive 64-bit fields.
struct RaggedConcatenateSpanGeometry {
    /// Bytes of the array inside one outer slice: its extent along the axis x the inner elements x
    /// the element size; 0 when the extent is 0 (the array is then skipped).
    uint64_t spanBytes;
    /// Bytes of one packed value of the array's own tensor: spanBytes x the outer slices.
    uint64_t valueBytes;
    /// Where the array's piece starts inside one outer slice of the output.
    uint64_t outputOffsetBytes;
};
static_assert(sizeof(RaggedConcatenateSpanGeometry) == 24, "the kernels read three packed 64-bit fields");

/// One record per array from the static shapes. `axisOffsets` holds arrayCount + 1 positions along
/// the output's concatenation axis (0, then the running sum of the arrays' extents); the outer
/// slices are the product of the output dimensions between the packed axis and the concatenation
/// axis, the inner elements the product of those after it. Throws std::invalid_argument for zero
/// geometry, fewer than two arrays, offsets not starting at 0 or decreasing, and 64-bit overflow.
std::vector<RaggedConcatenateSpanGeometry> buildRaggedConcatenateSpanGeometry(uint64_t elementBytes,
                                                                              uint64_t outerSliceCount,
                                                                              uint64_t innerElementCount,
                                                                              const std::vector<uint64_t> &axisOffsets);

/// Copies the active packed values of every array into the packed output. `inputValues` and
/// `spanGeometry` are device arrays of `arrayCount` entries, uploaded earlier on `stream`. Returns
/// once the copy is queued; an `activePrefix` of 0 queues nothing. Bad arguments throw
/// std::invalid_argument before any CUDA call.
void launchRaggedConcatenate(void *outputValues, const void *const *inputValues, uint64_t packedCapacity,
                             uint64_t outputValueBytes, uint64_t outerSliceCount, uint32_t arrayCount,
                             const RaggedConcatenateSpanGeometry *spanGeometry, uint64_t activePrefix,
                             VexaImplementation::Stream stream);

/// launchRaggedConcatenate with the spans per block given by the caller (a power of two 1 to 256).
void launchRaggedConcatenateWithSpansPerCtaForBenchmark(void *outputValues, const void *const *inputValues,
                                                        uint64_t packedCapacity, uint64_t outputValueBytes,
                                                        uint64_t outerSliceCount, uint32_t arrayCount,
                                                        const RaggedConcatenateSpanGeometry *spanGeometry,
                                                        uint64_t activePrefix, uint32_t spansPerCta,
                                                        VexaImplementation::Stream stream);

/// Copies each array's pieces of the output gradient into that array's gradient (overwriting). A
/// null entry of `inputGradients` means that array's gradient is not wanted and it is skipped.
void launchRaggedSplit(void *const *inputGradients, const void *outputGradient, uint64_t packedCapacity,
                       uint64_t outputValueBytes, uint64_t outerSliceCount, uint32_t arrayCount,
                       const RaggedConcatenateSpanGeometry *spanGeometry, uint64_t activePrefix,
                       VexaImplementation::Stream stream);

/// launchRaggedSplit with the spans per block given by the caller (a power of two 1 to 256).
void launchRaggedSplitWithSpansPerCtaForBenchmark(void *const *inputGradients, const void *outputGradient,
                                                  uint64_t packedCapacity, uint64_t outputValueBytes,
                                                  uint64_t outerSliceCount, uint32_t arrayCount,
                                                  const RaggedConcatenateSpanGeometry *spanGeometry,
                                                  uint64_t activePrefix, uint32_t spansPerCta,
                                                  VexaImplementation::Stream stream);
