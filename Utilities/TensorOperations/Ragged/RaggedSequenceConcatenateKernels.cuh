// The ragged sequence concatenate kernels and their typed launchers, included only by the files that
// instantiate them (one per direction and record type, to keep each translation unit small).
#pragma once

#include "Utilities/TensorOperations/Ragged/RaggedSequenceConcatenateLaunchers.h"
#include "Utilities/TensorOperations/Copy/SpanCopy.cuh"

#include "Utilities/Common/StatusCheck.h"

#include <VexaPlatform/KernelLaunch.h>

namespace VexaImplementation::RaggedSequenceConcatenateDetail {

/// Forward: span j moves `length` values of its input, from value `sourceBegin`, to the output at
/// value `destinationBegin`.
template <typename Span, typename IndexT, unsigned int SpansPerCta>
__global__ void __launch_bounds__(SpanCopy::kBlockThreads)
    concatenateValuesKernel(unsigned char *outputValues, const unsigned char *const *inputValues, const Span *spans,
                            uint64_t bytesPerValue, IndexT spanCount) {
    SpanCopy::copySpansOfBlock<IndexT, SpansPerCta>(spanCount, [&](IndexT j) {
        const Span span = spans[j];
        if (span.length == 0) return SpanCopy::emptySpanCopyEntry();
        return SpanCopy::spanCopyEntry(
            inputValues[span.inputIndex] + static_cast<uint64_t>(span.sourceBegin) * bytesPerValue,
            outputValues + static_cast<uint64_t>(span.destinationBegin) * bytesPerValue,
            static_cast<uint64_t>(span.length) * bytesPerValue);
    });
}

/// Backward: the same spans read from the output gradient and write the input's gradient; inputs
/// without a gradient pointer are skipped.
template <typename Span, typename IndexT, unsigned int SpansPerCta>
__global__ void __launch_bounds__(SpanCopy::kBlockThreads)
    splitGradientKernel(unsigned char *const *inputGradients, const unsigned char *outputGradient, const Span *spans,
                        uint64_t bytesPerValue, IndexT spanCount) {
    SpanCopy::copySpansOfBlock<IndexT, SpansPerCta>(spanCount, [&](IndexT j) {
        const Span span = spans[j];
        unsigned char *gradient = inputGradients[span.inputIndex];
        if (gradient == nullptr || span.length == 0) return SpanCopy::emptySpanCopyEntry();
        return SpanCopy::spanCopyEntry(
            outputGradient + static_cast<uint64_t>(span.destinationBegin) * bytesPerValue,
            gradient + static_cast<uint64_t>(span.sourceBegin) * bytesPerValue,
            static_cast<uint64_t>(span.length) * bytesPerValue);
    });
}

template <typename Span, typename IndexT>
void launchForwardIndexed(void *outputValues, const void *const *inputValues, const void *copySpans,
                          uint64_t bytesPerValue, IndexT spanCount, uint32_t spansPerCta, Stream stream) {
    SpanCopy::dispatchSpansPerCta(
        spansPerCta, "Invalid RaggedSequenceConcatenate spans-per-CTA selection.", [&](auto spans) {
            constexpr unsigned int SpansPerCta = decltype(spans)::value;
            vexaLaunch((concatenateValuesKernel<Span, IndexT, SpansPerCta>),
                       SpanCopy::spanGrid(spanCount, SpansPerCta), dim3(SpanCopy::kBlockThreads), 0,
                       stream.getStream(), static_cast<unsigned char *>(outputValues),
                       reinterpret_cast<const unsigned char *const *>(inputValues),
                       static_cast<const Span *>(copySpans), bytesPerValue, spanCount);
            VEXA_CHECK_STATUS(cudaGetLastError());
        });
}

template <typename Span, typename IndexT>
void launchBackwardIndexed(void *const *inputGradients, const void *outputGradient, const void *copySpans,
                           uint64_t bytesPerValue, IndexT spanCount, uint32_t spansPerCta, Stream stream) {
    SpanCopy::dispatchSpansPerCta(
        spansPerCta, "Invalid RaggedSequenceConcatenate backward spans-per-CTA selection.", [&](auto spans) {
            constexpr unsigned int SpansPerCta = decltype(spans)::value;
            vexaLaunch((splitGradientKernel<Span, IndexT, SpansPerCta>),
                       SpanCopy::spanGrid(spanCount, SpansPerCta), dim3(SpanCopy::kBlockThreads), 0,
                       stream.getStream(), reinterpret_cast<unsigned char *const *>(inputGradients),
                       static_cast<const unsigned char *>(outputGradient), static_cast<const Span *>(copySpans),
                       bytesPerValue, spanCount);
            VEXA_CHECK_STATUS(cudaGetLastError());
        });
}

}  // namespace VexaImplementation::RaggedSequenceConcatenateDetail
