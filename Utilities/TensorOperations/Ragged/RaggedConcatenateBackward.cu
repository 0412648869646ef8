// The ragged split kernel (the backward of ragged concatenate): each array's pieces of the output
// gradient are copied into that array's gradient; arrays without a gradient pointer are skipped.
#include "Utilities/TensorOperations/Ragged/RaggedConcatenateLaunchers.h"
#include "Utilities/TensorOperations/Copy/SpanCopy.cuh"

#include "Utilities/Common/StatusCheck.h"

#include <VexaPlatform/KernelLaunch.h>

namespace VexaImplementation::RaggedConcatenateDetail {
namespace {

using SpanCopy::SpanCopyEntry;

template <typename IndexT, unsigned int SpansPerCta>
__global__ void __launch_bounds__(SpanCopy::kBlockThreads)
    raggedSplitSpans(unsigned char *const *inputGradients, const unsigned char *outputGradient, IndexT spanCount,
                     IndexT outerSliceCount, uint32_t arrayCount, uint64_t outputValueBytes,
                     uint64_t outputSliceBytes, const RaggedConcatenateSpanGeometry *geometry) {
    SpanCopy::copySpansOfBlock<IndexT, SpansPerCta>(spanCount, [&](IndexT span) -> SpanCopyEntry {
        const auto array = static_cast<uint32_t>(span % arrayCount);
        unsigned char *gradient = inputGradients[array];
        if (gradient == nullptr) return SpanCopy::emptySpanCopyEntry();
        const RaggedConcatenateSpanGeometry record = geometry[array];
        if (record.spanBytes == 0) return SpanCopy::emptySpanCopyEntry();
        const IndexT valueAndSlice = span / arrayCount;
        const unsigned long long slice = valueAndSlice % outerSliceCount;
        const unsigned long long value = valueAndSlice / outerSliceCount;
        return SpanCopy::spanCopyEntry(
            outputGradient + value * outputValueBytes + slice * outputSliceBytes + record.outputOffsetBytes,
            gradient + value * record.valueBytes + slice * record.spanBytes, record.spanBytes);
    });
}

}  // namespace

template <typename IndexT>
void launchBackwardIndexed(void *const *inputGradients, const void *outputGradient, IndexT spanCount,
                           IndexT outerSliceCount, uint32_t arrayCount, uint64_t outputValueBytes,
                           uint64_t outputSliceBytes, const RaggedConcatenateSpanGeometry *spanGeometry,
                           uint32_t spansPerCta, Stream stream) {
    SpanCopy::dispatchSpansPerCta(spansPerCta, "Invalid RaggedSplit spans-per-CTA selection.", [&](auto spans) {
        constexpr unsigned int SpansPerCta = decltype(spans)::value;
        vexaLaunch((raggedSplitSpans<IndexT, SpansPerCta>), SpanCopy::spanGrid(spanCount, SpansPerCta),
                   dim3(SpanCopy::kBlockThreads), 0, stream.getStream(),
                   reinterpret_cast<unsigned char *const *>(inputGradients),
                   static_cast<const unsigned char *>(outputGradient), spanCount, outerSliceCount, arrayCount,
                   outputValueBytes, outputSliceBytes, spanGeometry);
        VEXA_CHECK_STATUS(cudaGetLastError());
    });
}

template void launchBackwardIndexed<uint32_t>(void *const *, const void *, uint32_t, uint32_t, uint32_t, uint64_t,
                                              uint64_t, const RaggedConcatenateSpanGeometry *, uint32_t, Stream);
template void launchBackwardIndexed<uint64_t>(void *const *, const void *, uint64_t, uint64_t, uint32_t, uint64_t,
                                              uint64_t, const RaggedConcatenateSpanGeometry *, uint32_t, Stream);

}  // namespace VexaImplementation::RaggedConcatenateDetail
