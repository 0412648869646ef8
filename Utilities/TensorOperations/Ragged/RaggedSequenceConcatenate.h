// Ragged sequence concatenation: row r of the output holds row r of input 0, then row r of input 1,
// and so on. The layer builds a copy plan per batch (one span record per non-empty row of each input,
// in row order and input order), uploads it on its stream and launches the copy; the backward copies
// the output gradient back into the inputs' gradients along the same plan.
#pragma once

#include "Utilities/Common/Stream.h"

#include <cstdint>

namespace VexaImplementation {

/// One span of the plan for UINT32 row partitions: `length` values of input `inputIndex` starting at
/// value `sourceBegin` go to the output starting at value `destinationBegin`. Shared with the device
/// exactly (16 bytes).
struct RaggedSequenceCopySpan32 {
    uint32_t inputIndex;
    uint32_t sourceBegin;
    uint32_t destinationBegin;
    uint32_t length;
};
static_assert(sizeof(RaggedSequenceCopySpan32) == 16, "the kernels read four packed 32-bit fields");

/// The span record for UINT64 row partitions (32 bytes); `reserved` is written as 0 and never read.
struct RaggedSequenceCopySpan64 {
    uint32_t inputIndex;
    uint32_t reserved;
    uint64_t sourceBegin;
    uint64_t destinationBegin;
    uint64_t length;
};
static_assert(sizeof(RaggedSequenceCopySpan64) == 32, "the kernels read a 32-bit index, a pad and three 64-bit fields");

}  // namespace VexaImplementation

/// Copies every span of the plan from its input's values into the output values. `copySpans` holds
/// `spanCount` records of the type `offsetBytes` selects (4: RaggedSequenceCopySpan32, 8:
/// RaggedSequenceCopySpan64), uploaded earlier on `stream`; a value is elementBytes x elementsPerValue
/// bytes. An empty plan with `activePrefix` 0 queues nothing. Bad arguments throw
/// std::invalid_argument before anything is queued.
void launchRaggedSequenceConcatenate(void *outputValues, const void *const *inputValues, const void *copySpans,
                                     uint64_t spanCount, uint64_t elementBytes, uint64_t elementsPerValue,
                                     uint64_t offsetBytes, uint64_t activePrefix, VexaImplementation::Stream stream);

/// launchRaggedSequenceConcatenate with the spans per block given by the caller (a power of two 1 to 256).
void launchRaggedSequenceConcatenateWithSpansPerCtaForBenchmark(void *outputValues, const void *const *inputValues,
                                                                const void *copySpans, uint64_t spanCount,
                                                                uint64_t elementBytes, uint64_t elementsPerValue,
                                                                uint64_t offsetBytes, uint64_t activePrefix,
                                                                uint32_t spansPerCta, VexaImplementation::Stream stream);

/// Copies every span of the plan from the output gradient into its input's values gradient
/// (overwriting); a null entry of `inputGradients` skips that input.
void launchRaggedSequenceConcatenateBackward(void *const *inputGradients, const void *outputGradient,
                                             const void *copySpans, uint64_t spanCount, uint64_t elementBytes,
                                             uint64_t elementsPerValue, uint64_t offsetBytes, uint64_t activePrefix,
                                             VexaImplementation::Stream stream);

/// launchRaggedSequenceConcatenateBackward with the spans per block given by the caller.
void launchRaggedSequenceConcatenateBackwardWithSpansPerCtaForBenchmark(
    void *const *inputGradients, const void *outputGradient, const void *copySpans, uint64_t spanCount,
    uint64_t elementBytes, uint64_t elementsPerValue, uint64_t offsetBytes, uint64_t activePrefix,
    uint32_t spansPerCta, VexaImplementation::Stream stream);
