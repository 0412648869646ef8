// The ragged concatenate forward kernel: every array's span of each outer slice of each active packed
// value is copied to its place in the packed output.
#include "Utilities/TensorOperations/Ragged/RaggedConcatenateLaunchers.h"
#include "Utilities/TensorOperations/Copy/SpanCopy.cuh"

#include "Utilities/Common/StatusCheck.h"

#include <VexaPlatform/KernelLaunch.h>

namespace VexaImplementation::RaggedConcatenateDetail {
namespace {

using SpanCopy::SpanCopyEntry;

/// Spans are numbered with the array fastest, then the outer slice, then the packed value, so the
/// pieces of one output slice sit in consecutive slots.
template <typename IndexT, unsigned int SpansPerCta>
__global__ void __launch_bounds__(SpanCopy::kBlockThreads)
    raggedConcatenateSpans(unsigned char *outputValues, const unsigned char *const *inputValues, IndexT spanCount,
                           IndexT outerSliceCount, uint32_t arrayCount, uint64_t outputValueBytes,
                           uint64_t outputSliceBytes, const RaggedConcatenateSpanGeometry *geometry) {
    SpanCopy::copySpansOfBlock<IndexT, SpansPerCta>(spanCount, [&](IndexT span) -> SpanCopyEntry {
        const auto array = static_cast<uint32_t>(span % arrayCount);
        const IndexT valueAndSlice = span / arrayCount;
        const unsigned long long slice = valueAndSlice % outerSliceCount;
        const unsigned long long value = valueAndSlice / outerSliceCount;
        const RaggedConcatenateSpanGeometry record = geometry[array];
        if (record.spanBytes == 0) return SpanCopy::emptySpanCopyEntry();
        return SpanCopy::spanCopyEntry(
            inputValues[array] + value * record.valueBytes + slice * record.spanBytes,
            outputValues + value * outputValueBytes + slice * outputSliceBytes + record.outputOffsetBytes,
            record.spanBytes);
    });
}

}  // namespace

template <typename IndexT>
void launchForwardIndexed(void *outputValues, const void *const *inputValues, IndexT spanCount, IndexT outerSliceCount,
                          uint32_t arrayCount, uint64_t outputValueBytes, uint64_t outputSliceBytes,
                          const RaggedConcatenateSpanGeometry *spanGeometry, uint32_t spansPerCta, Stream stream) {
    SpanCopy::dispatchSpansPerCta(spansPerCta, "Invalid RaggedConcatenate spans-per-CTA selection.", [&](auto spans) {
        constexpr unsigned int SpansPerCta = decltype(spans)::value;
        vexaLaunch((raggedConcatenateSpans<IndexT, SpansPerCta>), SpanCopy::spanGrid(spanCount, SpansPerCta),
                   dim3(SpanCopy::kBlockThreads), 0, stream.getStream(),
                   static_cast<unsigned char *>(outputValues),
                   reinterpret_cast<const unsigned char *const *>(inputValues), spanCount, outerSliceCount,
                   arrayCount, outputValueBytes, outputSliceBytes, spanGeometry);
        VEXA_CHECK_STATUS(cudaGetLastError());
    });
}

template void launchForwardIndexed<uint32_t>(void *, const void *const *, uint32_t, uint32_t, uint32_t, uint64_t,
                                             uint64_t, const RaggedConcatenateSpanGeometry *, uint32_t, Stream);
template void launchForwardIndexed<uint64_t>(void *, const void *const *, uint64_t, uint64_t, uint32_t, uint64_t,
                                             uint64_t, const RaggedConcatenateSpanGeometry *, uint32_t, Stream);

}  // namespace VexaImplementation::RaggedConcatenateDetail
